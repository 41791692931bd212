// The file layer on Windows. Names are UTF-8 inside the tool and UTF-16 for
// the system. Windows refuses to replace or remove a file while a handle to
// it lacks FILE_SHARE_DELETE, so the image is shared for reading and
// deleting (never for writing), and its handle is closed before the install.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "media/file.h"
#include "media/media.h"

namespace {

HANDLE handle_of(const held_file& file)
{
    return reinterpret_cast<HANDLE>(file.native);
}

std::intptr_t native_of(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(handle);
}

// DWORD-sized transfers, in slices that keep the buffers in cache.
constexpr DWORD MAX_TRANSFER = 256 * 1024;

DWORD slice(std::uint64_t length)
{
    return length > MAX_TRANSFER ? MAX_TRANSFER : static_cast<DWORD>(length);
}

void checked_range(std::uint64_t offset, std::uint64_t length)
{
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max());
    if (offset > limit || length > limit - offset) fail(message_id::file_seek);
}

OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED where;
    std::memset(&where, 0, sizeof where);
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

std::wstring wide(const std::string& text)
{
    if (text.empty()) return std::wstring();
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) fail(message_id::file_open);
    const int size = static_cast<int>(text.size());
    int count = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (count <= 0) fail(message_id::file_open);
    std::wstring result(static_cast<std::size_t>(count), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, result.data(), count);
    return result;
}

// Virus scanners and indexers hold files for a moment: a step that meets a
// sharing violation is tried again for about two seconds before it counts.
bool held_elsewhere(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

template <typename Step>
bool retrying(Step step)
{
    for (int round = 0;; ++round) {
        if (step()) return true;
        if (!held_elsewhere(::GetLastError()) || round == 40) return false;
        ::Sleep(50);
    }
}

HANDLE create_retrying(const std::wstring& path, DWORD access, DWORD sharing, DWORD disposition, DWORD flags)
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    retrying([&] {
        handle = ::CreateFileW(path.c_str(), access, sharing, nullptr, disposition, flags, nullptr);
        return handle != INVALID_HANDLE_VALUE;
    });
    return handle;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool identity_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info)
{
    return ::GetFileInformationByHandle(handle, &info) != 0;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// The full name the system knows the open file by, links resolved, or
// empty when it gives none.
std::wstring final_path(HANDLE handle)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (length == 0) return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length);  // the size it asks for, its terminating zero included
    }
}

// FNV-1a of the file's full path: volumes that report no serial (some
// network and RAM disks) reuse file indexes, so the index alone would let
// two files on two of them share a lock.
std::uint64_t final_path_hash(HANDLE handle)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (wchar_t unit : final_path(handle)) {
        hash ^= static_cast<std::uint16_t>(unit);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The mutexes try_lock took, held until the install is over: the names
// they carry come from file indexes, which Windows gives again to new files
// once the replaced image is gone.
std::vector<HANDLE> run_mutexes;

void release_run_mutexes()
{
    for (HANDLE mutex : run_mutexes) {
        ::ReleaseMutex(mutex);
        ::CloseHandle(mutex);
    }
    run_mutexes.clear();
}

// Whether path names the file of that identity. No read or write access is
// asked, so no sharing mode stands in the way.
bool name_has_identity(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& identity, bool follow_links)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE named = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool same = identity_of(named, info) && same_identity(info, identity);
    ::CloseHandle(named);
    return same;
}

// Consoles, printers and pipes have no length to trust.
file_type type_from(HANDLE handle)
{
    return ::GetFileType(handle) == FILE_TYPE_DISK ? file_type::regular : file_type::untrusted;
}

// Directories only open with FILE_FLAG_BACKUP_SEMANTICS, which is never
// given here, so a directory's name fails like a missing one.
held_file open_existing(const std::string& path, DWORD access, DWORD sharing, DWORD& error)
{
    held_file file;
    HANDLE handle = create_retrying(wide(path), access, sharing, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    error = handle == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    if (handle == INVALID_HANDLE_VALUE) return file;
    file.native = native_of(handle);
    file.path = path;
    file.writable = (access & GENERIC_WRITE) != 0;
    file.type = type_from(handle);
    return file;
}

// The part of path up to its last separator (either kind) or drive letter,
// so that a name put after it lands in the same directory.
std::string directory_prefix(const std::string& path)
{
    std::string::size_type separator = path.find_last_of("/\\");
    if (separator != std::string::npos) return path.substr(0, separator + 1);
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return std::string();
}

bool set_attributes(HANDLE handle, DWORD attributes)
{
    FILE_BASIC_INFO basic;
    std::memset(&basic, 0, sizeof basic);  // zero times: left as they are
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

// The attributes a new image takes over from the old one; the others belong
// to how the old one is stored.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The hidden copy of a cross-volume install goes with its handle until the
// install takes it, so the console handler need not remove it: Ctrl-C or
// closing the console ends the process, and the copy goes. The lock keeps
// the handler out while the copy becomes the image.
CRITICAL_SECTION copy_guard;
INIT_ONCE copy_guard_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK init_copy_guard(PINIT_ONCE, PVOID, PVOID*)
{
    ::InitializeCriticalSection(&copy_guard);
    return TRUE;
}

// What the handler says, and where: set before any signal is caught.
const char* interrupt_line = "Interrupted\n";
FILE* interrupt_stream = nullptr;
bool output_closed = false;

BOOL WINAPI interrupted(DWORD)
{
    ::EnterCriticalSection(&copy_guard);
    FILE* to = interrupt_stream ? interrupt_stream : stdout;
    std::fputs(interrupt_line, to);
    std::fflush(to);
    ::ExitProcess(1);
}

void guard_copy(bool enter)
{
    ::InitOnceExecuteOnce(&copy_guard_once, init_copy_guard, nullptr, nullptr);
    if (enter)
        ::EnterCriticalSection(&copy_guard);
    else
        ::LeaveCriticalSection(&copy_guard);
}

// The name the kernel knows target by, as renaming through a handle wants it.
std::wstring kernel_path(const std::wstring& target)
{
    DWORD size = ::GetFullPathNameW(target.c_str(), 0, nullptr, nullptr);
    if (size == 0) return std::wstring();
    std::wstring full(size, L'\0');
    size = ::GetFullPathNameW(target.c_str(), size, full.data(), nullptr);
    full.resize(size);
    if (full.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + full.substr(4);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
    return L"\\??\\" + full;
}

// Puts the file held by handle in target's place in one step. Through the
// handle, so no other run can take or remove the file between its checks
// and the rename.
bool rename_held(HANDLE handle, const std::wstring& target)
{
    const std::wstring name = kernel_path(target);
    if (name.empty()) return false;
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    byte_buffer block = allocate_zeroed(sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t), 1);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, name.data(), name_bytes);
    return ::SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(block.size())) != 0;
}

// Whether some other process has the file open: a replace fails while the
// target is open anywhere, delete sharing or not.
bool opened_elsewhere(const std::wstring& path)
{
    HANDLE probe =
        ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        ::CloseHandle(probe);
        return false;
    }
    return held_elsewhere(::GetLastError());
}

// Puts the file handle holds in place of target, the file of identity
// old_image. The read-only attribute would stop the replace, so it goes
// with the old file. An image another process has open (a scanner for a
// moment, or a run that opened it once this run let go of it) is waited for
// briefly, then counts as in use; so does a name that meanwhile holds
// another file (that run's new image). Anything but replaced leaves the
// image untouched.
enum class replace_outcome { replaced, image_taken, refused };

replace_outcome replace_with(HANDLE handle, const std::wstring& target, const BY_HANDLE_FILE_INFORMATION& old_image)
{
    DWORD old_attributes = ::GetFileAttributesW(target.c_str());
    const bool read_only = old_attributes != INVALID_FILE_ATTRIBUTES && (old_attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only) ::SetFileAttributesW(target.c_str(), old_attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    for (int round = 0;; ++round) {
        if (!name_has_identity(target, old_image, true)) return replace_outcome::image_taken;
        if (rename_held(handle, target)) return replace_outcome::replaced;
        const DWORD error = ::GetLastError();
        const bool in_use = held_elsewhere(error) || opened_elsewhere(target);
        if (!in_use || round == 40) {
            if (read_only) ::SetFileAttributesW(target.c_str(), old_attributes);
            return in_use ? replace_outcome::image_taken : replace_outcome::refused;
        }
        ::Sleep(50);
    }
}

// Sets or clears the removal of the file held on its last handle's close,
// whatever its name is by then.
bool remove_on_close(HANDLE handle, bool remove)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Removes the hidden copy of a cross-volume install, which never became the
// image (the state gives it up once it has): marked again, as the install
// clears the mark just before the replace.
void drop_copy(install_state& state)
{
    if (!state.copy.is_open()) return;
    guard_copy(true);
    remove_on_close(handle_of(state.copy), true);
    ::CloseHandle(handle_of(state.copy));
    state.copy.native = -1;
    guard_copy(false);
}

// The image is on another volume than the working directory: the new image
// first becomes a hidden file beside the old one, made here, empty. Until
// the install takes it, it goes with its handle, so a run that ends before
// (a failure, a crash, a kill) leaves nothing beside the image.
void create_copy_beside(install_state& state, const held_file& image)
{
    guard_copy(true);
    ::SetConsoleCtrlHandler(interrupted, TRUE);
    guard_copy(false);
    HANDLE copy = INVALID_HANDLE_VALUE;
    std::string name;
    for (unsigned round = 0; round < 100 && copy == INVALID_HANDLE_VALUE; ++round) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".korvane.%lu.%u", ::GetCurrentProcessId(), round);
        name = directory_prefix(image.path) + suffix;
        copy = ::CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (copy == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (copy == INVALID_HANDLE_VALUE) fail(message_id::file_create);
    if (!remove_on_close(copy, true)) {
        ::CloseHandle(copy);
        ::DeleteFileW(wide(name).c_str());
        fail(message_id::file_create);
    }
    state.copy.native = native_of(copy);
    state.copy.path = name;
    state.copy.writable = true;
    state.copy_name = name;
}

// The whole new image into the copy, with the old image's attributes,
// flushed. A failure ends the run, and the copy goes with its handle.
void fill_copy(install_state& state, const held_file& temporary, DWORD attributes)
{
    byte_buffer block = allocate_zeroed(std::uint64_t{4} << 20, 1);
    const std::uint64_t length = length_of(temporary);
    for (std::uint64_t at = 0; at < length;) {
        const std::uint64_t n = std::min<std::uint64_t>(length - at, block.size());
        std::span<std::uint8_t> part(block.data(), static_cast<std::size_t>(n));
        read_at(temporary, at, part);
        write_at(state.copy, at, part);
        at += n;
    }
    set_attributes(handle_of(state.copy), attributes);
    flush_file(state.copy);
}

// korvane.$ as its name resolves when a link at its end is not followed:
// the final path of its folder, then its own name.
std::wstring unfollowed_final_path(const std::string& path)
{
    const std::string folder = directory_prefix(path);
    HANDLE handle = ::CreateFileW(wide(folder + ".").c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring result = final_path(handle);
    ::CloseHandle(handle);
    if (result.empty()) return result;
    if (result.back() != L'\\') result += L'\\';
    return result + wide(path.substr(folder.size()));
}

bool same_path(const std::wstring& a, const std::wstring& b)
{
    // Names on Windows volumes match in any letter case.
    return !a.empty() && ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

enum class stale_outcome { removed, changed, held, refused };

// Removes the file left under korvane.$'s name by an earlier run. Only a
// file that really carries that name goes: a handle opened on it, links
// followed, must know it by that name. A link to another file (a reparse
// point, or under wine a Unix symbolic link, which looks like the file it
// names) fails that, and nothing is removed; so does a link that leads
// nowhere. A temporary image another run holds is not shared for deleting,
// which tells it apart.
stale_outcome remove_stale(const std::string& path, DWORD attributes)
{
    const std::wstring name = wide(path);
    HANDLE seen = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (seen == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const bool gone = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) &&
                          ::GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES;
        return gone ? stale_outcome::removed : stale_outcome::refused;
    }
    BY_HANDLE_FILE_INFORMATION identity;
    const std::wstring followed = final_path(seen);
    // A volume that gives no final paths (some network ones) is left to the
    // reparse point attribute.
    const bool own_name =
        identity_of(seen, identity) && (followed.empty() ? (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0
                                                         : same_path(followed, unfollowed_final_path(path)));
    ::CloseHandle(seen);
    if (!own_name) return stale_outcome::refused;

    HANDLE stale = create_retrying(name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (stale == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (held_elsewhere(error)) return stale_outcome::held;
        return error == ERROR_FILE_NOT_FOUND ? stale_outcome::removed : stale_outcome::refused;
    }
    BY_HANDLE_FILE_INFORMATION opened;
    if (!identity_of(stale, opened) || !same_identity(opened, identity)) {
        // Another file took the name between the two opens: looked at again.
        ::CloseHandle(stale);
        return stale_outcome::changed;
    }
    // The read-only attribute would stop the removal.
    if (opened.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        set_attributes(stale, opened.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    const bool removed = remove_on_close(stale, true);
    ::CloseHandle(stale);
    return removed ? stale_outcome::removed : stale_outcome::refused;
}

}  // namespace

install_state::~install_state()
{
    drop_copy(*this);
}

held_file::held_file(held_file&& other) noexcept
    : native(other.native), path(std::move(other.path)), writable(other.writable), type(other.type)
{
    other.native = -1;
}

held_file& held_file::operator=(held_file&& other) noexcept
{
    if (this != &other) {
        if (native != -1) ::CloseHandle(handle_of(*this));
        native = other.native;
        path = std::move(other.path);
        writable = other.writable;
        type = other.type;
        other.native = -1;
    }
    return *this;
}

held_file::~held_file()
{
    if (native != -1) ::CloseHandle(handle_of(*this));
}

std::string utf8_from_wide(const wchar_t* text)
{
    const int count = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (count <= 1) return std::string();
    std::string result(static_cast<std::size_t>(count), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), count, nullptr, nullptr);
    result.pop_back();  // the terminating zero
    return result;
}

std::optional<held_file> open_for_update(const std::string& path)
{
    DWORD error = ERROR_SUCCESS;
    // No write sharing: no other program changes the image under the run.
    held_file file = open_existing(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, error);
    // Held by another program with no write sharing (or by another run):
    // the open itself refuses, before any lock could tell.
    if (held_elsewhere(error)) return std::nullopt;
    // A read-only image can still be read, or replaced by a rebuild; only
    // writing it in place is refused, when it comes to that.
    if (!file.is_open() && (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT))
        file = open_existing(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, error);
    if (held_elsewhere(error)) return std::nullopt;
    if (!file.is_open()) fail(message_id::file_open);
    return file;
}

held_file open_file(const std::string& path, open_as how)
{
    held_file file;
    DWORD error = ERROR_SUCCESS;
    switch (how) {
    case open_as::read:
        // Shared for writing too: the new data may be the image itself,
        // which this run already holds for writing.
        file = open_existing(path, GENERIC_READ, SHARE_ALL, error);
        break;
    case open_as::update_if_allowed: {
        std::optional<held_file> held = open_for_update(path);
        if (!held) fail(message_id::file_open);
        return std::move(*held);
    }
    case open_as::create_exclusive: {
        HANDLE handle = create_retrying(wide(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
        if (handle == INVALID_HANDLE_VALUE) fail(message_id::file_create);
        file.native = native_of(handle);
        file.path = path;
        file.writable = true;
        return file;
    }
    }
    if (!file.is_open()) fail(message_id::file_open);
    return file;
}

void close_file(held_file& file)
{
    if (!file.is_open()) return;
    HANDLE handle = handle_of(file);
    file.native = -1;
    if (!::CloseHandle(handle)) fail(message_id::file_close);
}

std::uint64_t length_of(const held_file& file)
{
    LARGE_INTEGER size;
    // The file is open, so a length that cannot be had is a failure to read it.
    if (!::GetFileSizeEx(handle_of(file), &size) || size.QuadPart < 0) fail(message_id::file_read);
    return static_cast<std::uint64_t>(size.QuadPart);
}

void read_at(const held_file& file, std::uint64_t offset, std::span<std::uint8_t> into)
{
    checked_range(offset, into.size());
    std::uint8_t* out = into.data();
    std::uint64_t length = into.size();
    while (length > 0) {
        DWORD got = 0;
        OVERLAPPED where = at_offset(offset);
        if (!::ReadFile(handle_of(file), out, slice(length), &got, &where) || got == 0) fail(message_id::file_read);
        out += got;
        offset += got;
        length -= got;
    }
}

void read_runs_at(const held_file& file, std::uint64_t offset, std::uint64_t count, std::uint64_t run_size,
                  std::uint8_t* first, std::uint64_t stride)
{
    if (run_size == 0 || count == 0) return;
    if (count > std::numeric_limits<std::uint64_t>::max() / run_size) fail(message_id::file_seek);
    checked_range(offset, count * run_size);
    // Windows has no scattering read for ordinary handles: whole stretches
    // are read into one block, then dealt out to their slots.
    const std::uint64_t runs_per_read = std::max<std::uint64_t>(1, MAX_TRANSFER / run_size);
    byte_buffer block = allocate_zeroed(std::min(count, runs_per_read), run_size);
    for (std::uint64_t run = 0; run < count;) {
        const std::uint64_t runs = std::min(count - run, runs_per_read);
        std::span<std::uint8_t> part(block.data(), static_cast<std::size_t>(runs * run_size));
        read_at(file, offset + run * run_size, part);
        for (std::uint64_t k = 0; k < runs; ++k)
            std::memcpy(first + (run + k) * stride, part.data() + k * run_size, static_cast<std::size_t>(run_size));
        run += runs;
    }
}

void write_at(const held_file& file, std::uint64_t offset, std::span<const std::uint8_t> from)
{
    checked_range(offset, from.size());
    const std::uint8_t* data = from.data();
    std::uint64_t length = from.size();
    while (length > 0) {
        DWORD put = 0;
        OVERLAPPED where = at_offset(offset);
        if (!::WriteFile(handle_of(file), data, slice(length), &put, &where) || put == 0) fail(message_id::file_write);
        data += put;
        offset += put;
        length -= put;
    }
}

void copy_range(const held_file& source, std::uint64_t offset, std::uint64_t length, const held_file& target,
                std::uint64_t target_offset, std::span<std::uint8_t> buffer)
{
    checked_range(offset, length);
    checked_range(target_offset, length);
    copy_through_buffer(source, offset, length, target, target_offset, buffer);
}

void start_writeback(const held_file&, std::uint64_t, std::uint64_t)
{
    // Windows starts writing back on its own; nothing asks it to start early.
}

void flush_file(const held_file& file)
{
    if (!::FlushFileBuffers(handle_of(file))) fail(message_id::file_write);
}

// Windows locks are mandatory for the bytes they cover, so the byte lock
// sits far past any data, where it keeps other runs out and no reader. It
// goes with the handle, and the install must let go of the image's handle
// (Windows replaces no open file), so a mutex named after the file keeps
// other runs out too, until this one ends. Its name lives in the session.
bool try_lock(const held_file& file)
{
    OVERLAPPED where = at_offset(std::uint64_t{0x7FFFFFFF} << 32);
    if (!::LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
        return false;
    BY_HANDLE_FILE_INFORMATION identity;
    if (!identity_of(handle_of(file), identity)) return false;
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"Local\\korvane-%08lx-%08lx%08lx-%016llx",
                  identity.dwVolumeSerialNumber, identity.nFileIndexHigh, identity.nFileIndexLow,
                  static_cast<unsigned long long>(final_path_hash(handle_of(file))));
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) return false;
    const DWORD waited = ::WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        run_mutexes.push_back(mutex);
        return true;
    }
    ::CloseHandle(mutex);
    return false;
}

bool name_refers_to(const std::string& path, const held_file& file, bool follow_links)
{
    BY_HANDLE_FILE_INFORMATION held;
    return identity_of(handle_of(file), held) && name_has_identity(wide(path), held, follow_links);
}

namespace {

// The new korvane.$, held; none when another run took its lock first.
std::optional<held_file> locked_temporary(HANDLE handle, const std::string& path)
{
    held_file file;
    file.native = native_of(handle);
    file.path = path;
    file.writable = true;
    if (!try_lock(file)) return std::nullopt;
    return file;
}

}  // namespace

std::optional<held_file> create_temporary(const std::string& path)
{
    const std::wstring name = wide(path);
    // Rounds in which the name could not be seen yet could not be created:
    // under wine, a Unix symbolic link that leads nowhere.
    int unseen_taken = 0;
    // A few rounds, in case another run takes the name between our steps.
    for (int round = 0; round < 8; ++round) {
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            // A folder, or a link to one.
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) fail(message_id::file_create);
            const stale_outcome outcome = remove_stale(path, attributes);
            if (outcome == stale_outcome::changed) continue;
            if (outcome == stale_outcome::held) return std::nullopt;
            if (outcome == stale_outcome::refused) fail(message_id::file_create);
        }
        // Others may read it, but not write, rename or remove it while the
        // run holds it (DELETE access: it is renamed through this handle).
        HANDLE handle = create_retrying(name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
        if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) {
            if (attributes == INVALID_FILE_ATTRIBUTES && ++unseen_taken == 2) fail(message_id::file_create);
            continue;
        }
        if (handle == INVALID_HANDLE_VALUE) fail(message_id::file_create);
        return locked_temporary(handle, path);
    }
    return std::nullopt;
}

held_file memory_file()
{
    // A temporary file the system keeps in its cache while memory allows,
    // removed with its handle.
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH || ::GetTempFileNameW(folder, L"kor", 0, name) == 0)
        fail(message_id::file_create);
    HANDLE handle = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) fail(message_id::file_create);
    held_file file;
    file.native = native_of(handle);
    file.path = "memory";
    file.writable = true;
    return file;
}

bool image_replaceable(const held_file& image)
{
    // A read-only volume refuses every replace. What else can refuse one (the
    // folder's access rules, a program that opens the image meanwhile) only
    // shows when it is tried.
    DWORD flags = 0;
    return !(::GetVolumeInformationByHandleW(handle_of(image), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
             (flags & FILE_READ_ONLY_VOLUME) != 0);
}

file_stamp stamp_of(const held_file& file)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!identity_of(handle_of(file), info)) fail(message_id::file_read);
    file_stamp stamp;
    stamp.length = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    // In 100 ns units.
    stamp.modified = static_cast<std::int64_t>(std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                               info.ftLastWriteTime.dwLowDateTime);
    return stamp;
}

bool same_file(const held_file& a, const held_file& b)
{
    BY_HANDLE_FILE_INFORMATION x, y;
    return identity_of(handle_of(a), x) && identity_of(handle_of(b), y) && same_identity(x, y);
}

void prepare_install(install_state& state, held_file& temporary, const held_file& image)
{
    BY_HANDLE_FILE_INFORMATION old_image, new_image;
    if (!identity_of(handle_of(image), old_image) || !identity_of(handle_of(temporary), new_image))
        fail(message_id::file_read);
    state.other_names = old_image.nNumberOfLinks > 1;
    if (new_image.dwVolumeSerialNumber != old_image.dwVolumeSerialNumber)
        create_copy_beside(state, image);
    else
        set_attributes(handle_of(temporary), old_image.dwFileAttributes & KEPT_ATTRIBUTES);
}

install_result install_over(install_state& state, held_file& temporary, held_file& image)
{
    // The name must still be the image this run read and locked, and the
    // temporary image the file this run wrote. (A copy beside the image goes
    // with the state.)
    if (!name_refers_to(image.path, image, true)) return install_result::image_name_changed;
    if (!name_refers_to(temporary.path, temporary, false)) return install_result::temporary_name_changed;
    BY_HANDLE_FILE_INFORMATION old_image;
    if (!identity_of(handle_of(image), old_image)) fail(message_id::rename_failed);
    const bool through_copy = state.copy.is_open();
    if (through_copy)
        fill_copy(state, temporary, old_image.dwFileAttributes & KEPT_ATTRIBUTES);
    else
        flush_file(temporary);

    HANDLE replacing = through_copy ? handle_of(state.copy) : handle_of(temporary);
    // A file open anywhere cannot be replaced: the run lets go of the image.
    // (A failure to close ends the run, the copy removed with its handle.)
    close_file(image);
    replace_outcome outcome = replace_outcome::refused;
    if (through_copy) {
        // From here the copy is the image or nothing: the handler waits, and
        // a copy that did not become the image is marked to go again before
        // it may run.
        guard_copy(true);
        if (remove_on_close(replacing, false)) outcome = replace_with(replacing, wide(image.path), old_image);
        if (outcome != replace_outcome::replaced) drop_copy(state);
        guard_copy(false);
    } else {
        outcome = replace_with(replacing, wide(image.path), old_image);
    }
    if (outcome == replace_outcome::image_taken) return install_result::image_name_changed;
    if (outcome == replace_outcome::refused) fail(message_id::rename_failed);

    // The image is the new one from here: nothing below may call it
    // untouched, and the state no longer holds a copy to remove.
    held_file& replaced_by = through_copy ? state.copy : temporary;
    held_file installed = std::move(replaced_by);
    state.copy_name.clear();
    if (through_copy) ::SetConsoleCtrlHandler(interrupted, FALSE);
    // The file and its new name on the disk.
    if (!::FlushFileBuffers(handle_of(installed))) fail(message_id::renamed_not_on_disk);
    // Each was flushed; a close now loses nothing.
    ::CloseHandle(handle_of(installed));
    installed.native = -1;
    if (through_copy) {
        // korvane.$ goes through its own handle, whatever holds its name.
        const bool removed = remove_on_close(handle_of(temporary), true);
        ::CloseHandle(handle_of(temporary));
        temporary.native = -1;
        if (!removed) fail(message_id::remove_failed);
    }
    release_run_mutexes();
    return install_result::installed;
}

void prepare_process(const char* interrupted_line, bool on_standard_error)
{
    interrupt_line = interrupted_line;
    interrupt_stream = on_standard_error ? stderr : stdout;
    HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    output_closed = output == nullptr || output == INVALID_HANDLE_VALUE;
    // Standard handles never take the numbers of files opened later, as
    // POSIX descriptors would: a closed one needs nothing here.
    // A missing disk or a drive error fails a call instead of opening a
    // dialog box that waits for someone to answer it.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

bool standard_output_was_closed()
{
    return output_closed;
}

unsigned usable_cpu_count()
{
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1)
            ++count;
        return count;
    }
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

namespace {

// UTF-8 as UTF-16, or false for bytes that are no UTF-8.
bool to_wide(const std::string& text, std::wstring& result)
{
    result.clear();
    if (text.empty()) return true;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    const int size = static_cast<int>(text.size());
    const int count = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (count <= 0) return false;
    result.assign(static_cast<std::size_t>(count), L'\0');
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, result.data(), count) == count;
}

bool write_all(HANDLE handle, std::span<const std::uint8_t> bytes)
{
    const std::uint8_t* data = bytes.data();
    std::uint64_t length = bytes.size();
    while (length > 0) {
        DWORD put = 0;
        if (!::WriteFile(handle, data, slice(length), &put, nullptr) || put == 0) return false;
        data += put;
        length -= put;
    }
    return true;
}

// The new file under a hidden name beside target, filled, given its
// attributes, flushed and closed; its name, or empty when any step failed
// (the file then gone again).
std::wstring written_beside(const std::string& target, std::span<const std::uint8_t> bytes, DWORD attributes)
{
    for (unsigned round = 0; round < 100; ++round) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".korvane.%lu.%u", ::GetCurrentProcessId(), round);
        std::wstring name;
        if (!to_wide(directory_prefix(target) + suffix, name)) return std::wstring();
        HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) continue;
        if (handle == INVALID_HANDLE_VALUE) return std::wstring();
        // Hidden only while it is written.
        bool written = write_all(handle, bytes) && set_attributes(handle, attributes) && ::FlushFileBuffers(handle);
        written = ::CloseHandle(handle) && written;
        if (written) return name;
        ::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(name.c_str());
        return std::wstring();
    }
    return std::wstring();
}

}  // namespace

bool replace_whole_file(const std::string& path, std::span<const std::uint8_t> bytes, bool keep_mode)
{
    std::wstring target;
    if (!to_wide(path, target) || target.empty()) return false;
    const DWORD old_attributes = ::GetFileAttributesW(target.c_str());
    if (old_attributes == INVALID_FILE_ATTRIBUTES && ::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    const bool old_exists = old_attributes != INVALID_FILE_ATTRIBUTES;
    if (old_exists && (old_attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    const DWORD attributes = keep_mode && old_exists ? old_attributes & KEPT_ATTRIBUTES : 0;
    const std::wstring name = written_beside(path, bytes, attributes);
    if (name.empty()) return false;
    // A read-only file is not replaced: the attribute goes with the old file.
    const bool read_only = old_exists && (old_attributes & FILE_ATTRIBUTE_READONLY);
    if (read_only) ::SetFileAttributesW(target.c_str(), old_attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    // Scanners and indexers hold a file just written for a moment.
    const bool moved = retrying([&] {
        return ::MoveFileExW(name.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
    if (moved) return true;
    if (read_only) ::SetFileAttributesW(target.c_str(), old_attributes);
    ::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(name.c_str());
    return false;
}
