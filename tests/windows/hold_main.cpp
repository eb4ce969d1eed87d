// tarv-hold: a stand-in for a running game in the Windows end-to-end test. Run as engine\openmw.exe it is a
// running program; given a file, it also holds that file open for reading with only reading shared. It writes
// the marker file once it is ready and ends after two minutes at the latest. With -until-staged after the file it
// is a scanner's brief look instead: it lets the file go half a second after "<file>.tarvnew" appears.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const bool untilStaged = argc > 3 && std::wstring(argv[3]) == L"-until-staged";
  HANDLE held = INVALID_HANDLE_VALUE;
  if (argc > 2) {
    held = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
  }
  HANDLE marker = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(marker);
  if (untilStaged) {
    const std::wstring staged = std::wstring(argv[2]) + L".tarvnew";
    for (int i = 0; i < 12000; i++) {
      if (GetFileAttributesW(staged.c_str()) != INVALID_FILE_ATTRIBUTES) {
        Sleep(500);
        CloseHandle(held);
        return 0;
      }
      Sleep(10);
    }
    CloseHandle(held);
    return 3;  // nothing was staged
  }
  Sleep(120000);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  return 0;
}
