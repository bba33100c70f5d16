// The texts that the endpoints share.
#pragma once

namespace uvivi {

// The refusal (405) of a method that is not the endpoint's.
inline constexpr const char* onlyGetText = "仅支持GET方法";
inline constexpr const char* onlyPostText = "仅支持 POST 方法";

}  // namespace uvivi
