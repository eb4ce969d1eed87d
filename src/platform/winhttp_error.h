// The player's text of a WinHTTP error code: the code's name and a short Russian reason.
#pragma once

#include <cstdint>
#include <string>

namespace tarv {

// "ERROR_WINHTTP_NAME_NOT_RESOLVED: не найден адрес сервера" for a WinHTTP code, the system's text for others.
std::string winhttpErrorText(uint32_t code);

}  // namespace tarv
