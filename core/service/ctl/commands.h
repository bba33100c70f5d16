// devuvivictl: runs, speed and status of one service or of several shards
// at once.
//   devuvivictl [--target URL]... [--targets-from-dns NAME:PORT] [--token T] COMMAND
//   start --trucks N --from TIME --to TIME --order MO --pickup ORDER --load T --frequency MIN
//   stop | speed X | status | watch
//   capture --broker HOST:PORT --out FILE ...   (see capture.h)
//   reconcile --truth DIR --received FILE ...   (see reconcile.h)
// One line per target (the service's own status and text, or why there was
// no reply) and a total; the exit status is 0 when every target succeeded,
// 1 when one did not, 2 for a command line it cannot read.
#pragma once

#include <functional>
#include <ostream>

namespace uvivi::ctl {

int runControl(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
               const std::function<const char*(const char*)>& environment);

}  // namespace uvivi::ctl
