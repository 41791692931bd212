// Another Windows program holding a file, for the end-to-end tests:
//   korvane_hold_file PATH read|read-write SHARING
// opens PATH for reading (and writing) with the given sharing ("none",
// "read", "read-write" or "all"), prints "held" once it has the file, and
// keeps it until its standard input closes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) {
        std::fputs("usage: korvane_hold_file PATH read|read-write none|read|read-write|all\n", stderr);
        return 2;
    }
    const std::wstring access_name = argv[2];
    const std::wstring sharing_name = argv[3];
    DWORD access = GENERIC_READ;
    if (access_name == L"read-write")
        access |= GENERIC_WRITE;
    else if (access_name != L"read")
        return 2;
    DWORD sharing = 0;
    if (sharing_name == L"read")
        sharing = FILE_SHARE_READ;
    else if (sharing_name == L"read-write")
        sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    else if (sharing_name == L"all")
        sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    else if (sharing_name != L"none")
        return 2;
    HANDLE file = ::CreateFileW(argv[1], access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the file: error %lu\n", ::GetLastError());
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    ::CloseHandle(file);
    return 0;
}
