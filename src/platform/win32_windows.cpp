/*
 * Carries names, times, errors and file facts between the Windows calls and the program's own
 * forms. Wide_Full_Path, Windows_Info and Open_Relative report a failure through errno, with
 * Windows errors translated by Errno_From. Windows_Info gathers its record from one open handle
 * and, when asked for the owner, has Fill_Owner compare it with the run's own SIDs and the
 * system's. The run's SIDs are read from the process token once, on first use, and
 * Private_Security builds its access list on the same user.
 */
#include "platform/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <memory>

#include "platform/system_error.h"

namespace {

constexpr int64_t TICKS_PER_SECOND = 10000000;
// From 1601-01-01 to 1970-01-01.
constexpr int64_t EPOCH_DIFFERENCE = 11644473600;
// The character that stands for ':' in the names the program makes (see Wide_Name).
constexpr wchar_t COLON_STAND_IN = 0xF03A;

// The well-known owners a run may trust besides itself.
bool Is_System_Owner(PSID sid) {
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    if (IsWellKnownSid(sid, type)) return true;
  }
  // NT SERVICE\TrustedInstaller, which owns the system's own files.
  static const std::unique_ptr<void, decltype(&LocalFree)> trusted_installer = [] {
    // Made on the first call and kept. If the conversion fails, this stays null and the comparison
    // below is skipped.
    PSID made = nullptr;
    ConvertStringSidToSidW(
        L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &made);
    return std::unique_ptr<void, decltype(&LocalFree)>(made, &LocalFree);
  }();
  return trusted_installer && EqualSid(sid, trusted_installer.get());
}

// The user and the default owner of the run's own token: the owner its new files get.
struct Token_Sids {
  // Each buffer holds the token structure together with the SID that it points to, so the SID is
  // valid only as long as the buffer.
  std::unique_ptr<unsigned char[]> user;
  std::unique_ptr<unsigned char[]> owner;
};

std::unique_ptr<unsigned char[]> Token_Part(HANDLE token, TOKEN_INFORMATION_CLASS part) {
  DWORD size = 0;
  // A SID has no fixed length, so this first call only asks for the size and the second one fills
  // the buffer.
  GetTokenInformation(token, part, nullptr, 0, &size);
  if (size == 0) return nullptr;
  std::unique_ptr<unsigned char[]> data(new unsigned char[size]);
  if (!GetTokenInformation(token, part, data.get(), size, &size)) return nullptr;
  return data;
}

const Token_Sids& Run_Sids() {
  // Read once for the whole process. A part that could not be read stays null and is not tried
  // again.
  static const Token_Sids sids = [] {
    Token_Sids made;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      made.user = Token_Part(token, TokenUser);
      made.owner = Token_Part(token, TokenOwner);
      CloseHandle(token);
    }
    return made;
  }();
  return sids;
}

// The SID lies in the buffer that Run_Sids keeps, so the caller must not free it; null when the
// token could not be read.
PSID Run_User() {
  const auto& user = Run_Sids().user;
  return user ? reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid : nullptr;
}

// This can differ from the user: an elevated run may have Administrators as its default owner, and
// its new files then belong to that group.
PSID Run_Owner() {
  const auto& owner = Run_Sids().owner;
  return owner ? reinterpret_cast<TOKEN_OWNER*>(owner.get())->Owner : nullptr;
}

bool Is_Run(PSID sid) {
  return (Run_User() != nullptr && EqualSid(sid, Run_User())) ||
         (Run_Owner() != nullptr && EqualSid(sid, Run_Owner()));
}

// The rights that let someone add, remove or rename what a directory holds, or take it over.
constexpr ACCESS_MASK CHANGING_RIGHTS = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                        WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE |
                                        GENERIC_ALL;

// True when the access list `dacl` grants one of CHANGING_RIGHTS to anyone but the file's
// owner, the run and the system. A deny entry is not weighed against a grant: that errs on the
// side of refusing.
bool Grants_Change_To_Others(PACL dacl, PSID owner) {
  // No access list at all admits everyone to everything.
  if (dacl == nullptr) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // An inherit-only entry grants nothing on the directory itself, only on what is made inside
    // it.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & CHANGING_RIGHTS) == 0) continue;
    // The SID is stored within the entry, beginning at SidStart, so it needs no freeing and lives
    // as long as the list.
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // CREATOR OWNER is a placeholder that inheritance replaces with the owner's SID, so it names
    // no other user.
    if ((owner != nullptr && EqualSid(sid, owner)) || Is_Run(sid) || Is_System_Owner(sid) ||
        IsWellKnownSid(sid, WinCreatorOwnerSid)) {
      continue;
    }
    return true;
  }
  return false;
}

// Fills the owner fields of `info` from the security of `handle`.
bool Fill_Owner(HANDLE handle, File_Info& info) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  const DWORD error =
      GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &security);
  if (error != ERROR_SUCCESS) {
    Set_Errno_From(error);
    return false;
  }
  // The run is tested before the system, so a run as SYSTEM finds its own files marked OWNER_RUN,
  // not OWNER_SYSTEM.
  if (owner != nullptr && Is_Run(owner)) {
    info.owner = OWNER_RUN;
  } else if (owner != nullptr && Is_System_Owner(owner)) {
    info.owner = OWNER_SYSTEM;
  } else {
    // A file for which no owner was returned also ends up here.
    info.owner = OWNER_OTHER;
  }
  info.others_may_change = info.Is_Directory() && Grants_Change_To_Others(dacl, owner);
  // `owner` and `dacl` point into this block, so it can be freed only after both have been judged.
  LocalFree(security);
  return true;
}

}  // namespace

bool Ansi_To_Wide(std::string_view text, std::wstring& out) {
  out.clear();
  // The conversion call reports a length of 0 as an error, so empty text is answered before it.
  if (text.empty()) return true;
  const int size = static_cast<int>(text.size());
  // The first call counts and the second converts. MB_ERR_INVALID_CHARS makes a bad byte sequence
  // fail instead of turning into a substitute character; `out` is then left empty.
  const int wide = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide <= 0) return false;
  out.resize(static_cast<size_t>(wide));
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), wide) ==
         wide;
}

std::string Wide_To_Ansi(std::wstring_view text) {
  if (text.empty()) return "";
  const int size = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  // A failed conversion gives "" just as empty text does, so a caller cannot tell the two apart by
  // the result.
  if (bytes <= 0) return "";
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
  return out;
}

bool Wide_Full_Path(const std::string& path, std::wstring& out) {
  std::wstring wide;
  if (path.empty() || !Ansi_To_Wide(path, wide)) {
    errno = path.empty() ? ENOENT : EINVAL;
    return false;
  }
  // Already in the form wanted, and taken as it stands, without a call to GetFullPathNameW.
  if (wide.rfind(L"\\\\?\\", 0) == 0) {
    out = wide;
    return true;
  }
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(),
                                        nullptr);
    if (size == 0) {
      Set_Errno_From(GetLastError());
      return false;
    }
    // On success the size leaves out the ending null and so is below the buffer's; otherwise it is
    // the size needed, null included. A path of 300 characters first returns 301, then 300 with
    // the larger buffer. It is a loop because the current directory may change between two calls.
    if (size < full.size()) {
      full.resize(size);
      break;
    }
    full.resize(size);
  }
  if (full.rfind(L"\\\\.\\", 0) == 0) {
    // A device, as \\.\ names one: never a file of the program's.
    out = full;
  } else if (full.rfind(L"\\\\", 0) == 0) {
    // The two leading backslashes are replaced: \\server\share\a becomes \\?\UNC\server\share\a.
    out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    // C:\data becomes \\?\C:\data.
    out = L"\\\\?\\" + full;
  }
  return true;
}

std::wstring Wide_Name(const std::string& name) {
  std::wstring wide;
  if (!Ansi_To_Wide(name, wide)) {
    // Byte by byte: the call then fails on a name the file system refuses.
    wide.assign(name.begin(), name.end());
  }
  for (wchar_t& c : wide) {
    if (c == L':') c = COLON_STAND_IN;
  }
  return wide;
}

std::string Name_From_Wide(std::wstring_view name) {
  std::wstring wide(name);
  for (wchar_t& c : wide) {
    if (c == COLON_STAND_IN) c = L':';
  }
  return Wide_To_Ansi(wide);
}

int Errno_From(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return EOPNOTSUPP;
    case ERROR_INVALID_NAME:
      return EINVAL;
    case 681:  // ERROR_STOPPED_ON_SYMLINK, which the headers lack
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      // Any other error keeps its number, and System_Error_Text takes the base off again.
      // ERROR_ACCESS_DENIED (5) is one of these: it becomes 0x100005, not EACCES.
      return WINDOWS_ERROR_BASE + static_cast<int>(error);
  }
}

int Set_Errno_From(DWORD error) { return errno = Errno_From(error); }

int Set_Errno_From_Status(NTSTATUS status) {
  // The native call says what the Win32 names would blur: a directory where a file was asked
  // for is "access denied" there.
  constexpr NTSTATUS FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);
  if (status == FILE_IS_A_DIRECTORY) return errno = EISDIR;
  return Set_Errno_From(RtlNtStatusToDosError(status));
}

File_Time From_File_Time(const FILETIME& time) {
  LARGE_INTEGER ticks;
  ticks.LowPart = time.dwLowDateTime;
  ticks.HighPart = static_cast<LONG>(time.dwHighDateTime);
  return From_File_Time(ticks);
}

File_Time From_File_Time(LARGE_INTEGER time) {
  const int64_t ticks = time.QuadPart;
  // Floor division: a time before 1970 keeps its nanoseconds positive.
  int64_t seconds = ticks / TICKS_PER_SECOND;
  int64_t rest = ticks % TICKS_PER_SECOND;
  // A tick count is negative only before 1601. Tick -1 gives second 0 and rest -1, corrected to
  // second -1 and rest 9999999, which is 999999900 ns.
  if (rest < 0) {
    rest += TICKS_PER_SECOND;
    --seconds;
  }
  return {seconds - EPOCH_DIFFERENCE, static_cast<int32_t>(rest * 100)};
}

FILETIME To_File_Time(const File_Time& time) {
  // Nanoseconds are cut to whole ticks, 150 ns to one tick, so a time taken there and back can
  // lose up to 99 ns.
  const int64_t ticks =
      (time.seconds + EPOCH_DIFFERENCE) * TICKS_PER_SECOND + time.nanoseconds / 100;
  FILETIME out;
  out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  out.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return out;
}

bool Windows_Info(HANDLE handle, File_Info& info, Owner_Query owner) {
  BY_HANDLE_FILE_INFORMATION basic{};
  if (!GetFileInformationByHandle(handle, &basic)) {
    // A pipe or a console has none of it.
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
      info = File_Info();
      // The owner is not looked up here even when `owner` asks for it; the other fields keep their
      // defaults.
      info.kind = KIND_OTHER;
      return true;
    }
    Set_Errno_From(GetLastError());
    return false;
  }
  // Filled apart from `info`, so that a failure further down leaves the caller's record as it was.
  File_Info made;
  made.kind = (basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? KIND_DIRECTORY
              : GetFileType(handle) == FILE_TYPE_DISK                    ? KIND_REGULAR
                                                                         : KIND_OTHER;
  if ((basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Only links lead elsewhere; other reparse points (deduplicated files, cloud placeholders)
    // are the files they seem to be.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
      // A link to a directory has the directory attribute as well, so this must override the kind
      // set above, or the link would pass for a real directory. The handle must have been opened
      // on the link itself.
      made.kind = KIND_LINK;
    }
  }
  made.size = static_cast<int64_t>((uint64_t{basic.nFileSizeHigh} << 32) | basic.nFileSizeLow);
  made.accessed = From_File_Time(basic.ftLastAccessTime);
  made.modified = From_File_Time(basic.ftLastWriteTime);
  FILE_BASIC_INFO times{};
  // The change time also moves when only attributes change, which the last write time does not
  // show; that one stands in where the call fails.
  made.changed = GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times)
                     ? From_File_Time(times.ChangeTime)
                     : made.modified;
  made.device = basic.dwVolumeSerialNumber;
  // Volume serial number and file index together identify a file: two names that give the same
  // pair are links to one file.
  made.identity = (uint64_t{basic.nFileIndexHigh} << 32) | basic.nFileIndexLow;
  made.links = basic.nNumberOfLinks;
  // A fixed value that says nothing of the real access, which Windows keeps in the security
  // descriptor.
  made.permissions = 0666;
  made.attributes = basic.dwFileAttributes &
                    (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  // This comes after the kind is set, because Fill_Owner asks whether `made` is a directory before
  // it judges the access list.
  if (owner == WITH_OWNER && !Fill_Owner(handle, made)) return false;
  info = made;
  return true;
}

HANDLE Open_Relative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share,
                     ULONG disposition, ULONG options, ULONG attributes,
                     PSECURITY_DESCRIPTOR security) {
  std::wstring nt_name = name;
  if (root == nullptr && nt_name.rfind(L"\\\\?\\", 0) == 0) nt_name[1] = L'?';
  UNICODE_STRING text;
  text.Buffer = nt_name.data();
  // The length is in bytes and held in 16 bits, so a name can have at most 32767 characters. The
  // structure only points to `nt_name`, which must outlive the call.
  text.Length = static_cast<USHORT>(nt_name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, root, security);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  // FILE_SYNCHRONOUS_IO_NONALERT, which makes reads and writes on the handle wait for their end,
  // requires SYNCHRONIZE access, so both are added whatever the caller passes.
  const NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share,
                   disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // Error and warning statuses are the negative ones. Failure is a null handle here, not
  // INVALID_HANDLE_VALUE as from CreateFileW, so callers must test for null.
  if (status < 0) {
    Set_Errno_From_Status(status);
    return nullptr;
  }
  return handle;
}

PSECURITY_DESCRIPTOR Private_Security() {
  // A null result must be treated as a failure by a caller that needs privacy: passed on to
  // Open_Relative, it would mean the access inherited from the parent.
  LPWSTR user = nullptr;
  if (Run_User() == nullptr || !ConvertSidToStringSidW(Run_User(), &user)) return nullptr;
  // Protected, so that nothing the parent directory passes on is added.
  const std::wstring form = std::wstring(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") +
                            user + L")";
  LocalFree(user);
  // Each of the three entries in `form` grants full access (FA), and OICI hands it on to files and
  // directories made inside.
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(form.c_str(), SDDL_REVISION_1,
                                                            &security, nullptr)) {
    return nullptr;
  }
  return security;
}
