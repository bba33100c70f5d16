// Scheduling hints for threads that wake often and run briefly.
#pragma once

namespace uvivi {

// Asks the scheduler to run the calling thread soon after it wakes, in short
// turns, so that it is not kept waiting behind busy threads. Needs no
// privilege; where the kernel lacks the setting, nothing changes.
void preferShortSlices();

// Lets the calling thread's sleeps end on time instead of up to the kernel's
// default timer slack (50 us) later.
void sleepWithoutSlack();

}  // namespace uvivi
