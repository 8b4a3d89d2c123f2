// The Windows side of the platform, on Windows (or Wine) itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "listfile/listed_name.h"
#include "localfs/base_dir.h"
#include "localfs/local_files.h"
#include "localfs/temp_dir.h"
#include "platform/directory.h"
#include "platform/directory_lock.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/local_file_error.h"
#include "platform/path_status.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/system_error.h"
#include "platform/system_time.h"

namespace {

// A fresh directory for one test, removed afterwards unless the test failed.
class Scratch {
 public:
  Scratch() {
    // An EXPECT because a constructor cannot use the ASSERT macros, which return from the
    // function.
    EXPECT_EQ(Make_Private_Temp_Directory("norvane-test", path_), 0) << path_;
  }
  // Each test that uses a Scratch declares it first, so this runs after the objects made later are
  // gone. A handle still open on a file can keep Windows from removing it.
  ~Scratch() {
    if (!::testing::Test::HasFailure()) Remove_Tree(path_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // `name` in it, as the program spells a path.
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }
  const std::string& Path() const { return path_; }

  // A failed ASSERT leaves this function but not the test that called it. An existing file is
  // emptied first.
  void Write(const std::string& name, const std::string& content) const {
    HANDLE file = CreateFileA((*this / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
  }

  // Gives at most the first 4096 bytes. A file that cannot be opened for whatever reason, also
  // because another handle does not share it, reads as "<missing>".
  std::string Read(const std::string& name) const {
    HANDLE file = CreateFileA((*this / name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    char buffer[4096];
    DWORD got = 0;
    ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(file);
    return std::string(buffer, got);
  }

  DWORD Attributes(const std::string& name) const {
    return GetFileAttributesA((*this / name).c_str());
  }

 private:
  std::string path_;
};

// A copy in the run's temporary directory, as a download leaves one.
void Fetch(Temp_Dir& temp, const std::string& name, const std::string& content) {
  File_Descriptor file = temp.Create(name);
  ASSERT_TRUE(file.Valid()) << name;
  ASSERT_EQ(Write_All(file.Get(), content.data(), content.size()), 0);
  // Called after the last byte is written and while the file is still open, since it takes the
  // descriptor.
  temp.Note_Written(name, file.Get());
}

}  // namespace

TEST(Windows_Paths, RootsParentsAndLastComponents) {
  struct Case {
    const char* path;
    // How many characters at the front of the path form its root, the closing separator included
    // if there is one.
    size_t root;
    const char* parent;
    const char* last;
  };
  // Counted out: `C:\` is 3, `\\server\share\` is 2 + 6 + 1 + 5 + 1 = 15, and without the last
  // separator 14. The prefix `\\?\` adds 4 to a drive root, giving 7, and `\\?\UNC\server\share\`
  // comes to 21.
  const Case cases[] = {
      {"C:\\Product\\bin", 3, "C:\\Product", "bin"},
      {"C:\\Product", 3, "C:\\", "Product"},
      {"C:\\", 3, "C:\\", "."},
      {"c:/Product/bin", 3, "c:/Product", "bin"},
      {"\\\\server\\share\\dir\\x", 15, "\\\\server\\share\\dir", "x"},
      {"\\\\server\\share\\dir", 15, "\\\\server\\share\\", "dir"},
      {"\\\\server\\share", 14, "\\\\server\\share", "."},
      {"\\\\?\\C:\\long\\x", 7, "\\\\?\\C:\\long", "x"},
      {"\\\\?\\UNC\\server\\share\\x", 21, "\\\\?\\UNC\\server\\share\\", "x"},
      {"relative\\dir", 0, "relative", "dir"},
      {"name", 0, "", "name"},
      {"\\rooted", 1, "\\", "rooted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Root_Length(c.path), c.root) << c.path;
    // The parent is never cut shorter than the root. Directly below a drive it stays `C:\`,
    // because `C:` alone means the current directory of that drive; a root is its own parent.
    EXPECT_EQ(Parent_Path(c.path), c.parent) << c.path;
    EXPECT_EQ(Last_Component(c.path), c.last) << c.path;
  }
}

TEST(Windows_Paths, NamesWindowsCannotHoldAreUnsafe) {
  struct Case {
    const char* name;
    bool unsafe;
  };
  // A device name is reserved in any letter case and with any extension: `Aux.tar.gz` is judged by
  // `Aux`. A longer word that merely begins like one, such as `console` or `CONFIG`, is an
  // ordinary name, and so is COM10, as the port numbers have a single digit.
  const Case cases[] = {
      {"kavrel.dll", false},
      {"Read Me.txt", false},
      {"CONFIG.SYS", false},
      {"COM10", false},
      {"console.log", false},
      {"nul", true},
      {"CON", true},
      {"con.txt", true},
      {"Aux.tar.gz", true},
      {"PRN ", true},
      {"COM1", true},
      {"lpt9.dat", true},
      {"COM\xB9", true},  // the superscript one of the ANSI code page
      {"CONIN$", true},
      {"trailing.", true},
      {"trailing ", true},
      {"stream:name", true},
      {"a<b", true},
      {"a>b", true},
      {"a\"b", true},
      {"a|b", true},
      {"a?b", true},
      {"a*b", true},
      {"a/b", true},
      {"a\\b", true},
      {"tab\tname", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Is_Unsafe_Name(c.name), c.unsafe) << c.name;
  }
  // U+F03A stands for ':' in the program's own names; in UTF-8 these bytes are that character,
  // in the other code pages three characters of their own.
  EXPECT_EQ(Is_Unsafe_Name("\xEF\x80\xBA"), GetACP() == CP_UTF8);
}

TEST(Windows_Settings_File, ReadByTheSystemsOwnReader) {
  Scratch dir;
  dir.Write("Norvane.ini",
            "[General]\r\n"
            "  printsize = \"1\" \r\n"
            "; PrintSize=2\r\n"
            "Long=" + std::string(400, 'v') + "\r\n"
            "[general]\r\n"
            "Later=x\r\n");
  const std::string path = dir / "Norvane.ini";
  // Section and key match regardless of letter case, the blanks and quotes around the value are
  // dropped, and the line that starts with a semicolon does not count.
  EXPECT_EQ(Get_Private_Profile_String("GENERAL", "PrintSize", path), "1");
  // 400 characters are stored and 299 come back: a longer value is cut, not refused.
  EXPECT_EQ(Get_Private_Profile_String("General", "Long", path), std::string(299, 'v'));
  // A missing key, a missing file and a directory in place of the file all give "", so a caller
  // cannot tell them apart.
  EXPECT_EQ(Get_Private_Profile_String("General", "Missing", path), "");
  EXPECT_EQ(Get_Private_Profile_String("General", "PrintSize", dir / "absent.ini"), "");
  EXPECT_EQ(Get_Private_Profile_String("General", "PrintSize", dir.Path()), "");
}

TEST(Windows_Settings_File, ABareNameIsTheCurrentDirectorysFile) {
  // Given a name alone, the system's reader looks in the Windows directory instead.
  Scratch dir;
  dir.Write("Norvane.ini", "[General]\r\nA=here\r\n");
  char before[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(sizeof before, before), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(dir.Path().c_str()));
  const std::string value = Get_Private_Profile_String("General", "A", "Norvane.ini");
  // Back before anything is checked and before the Scratch goes: Windows does not remove a
  // directory that is the current one of a process, and later tests would inherit it.
  SetCurrentDirectoryA(before);
  EXPECT_EQ(value, "here");
}

namespace {

// A key of its own under HKLM\Software for one test, in the views asked for; removed after.
class Test_Key {
 public:
  // The process number keeps test runs at the same time from sharing a key.
  Test_Key() : path_("Software\\Norvane-test-" + std::to_string(GetCurrentProcessId())) {}
  ~Test_Key() {
    // On 64-bit Windows the two views of HKLM\Software are separate keys, so each needs its own
    // removal. Where the key is not there, the call fails and the result is ignored.
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), view, 0);
    }
  }
  Test_Key(const Test_Key&) = delete;
  Test_Key& operator=(const Test_Key&) = delete;

  // False when this user may not write there.
  bool Set(REGSAM view, DWORD type, const std::string& value) {
    HKEY key = nullptr;
    // Opens the key if it exists already, so a second Set in the same view replaces the value.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    const LSTATUS set = RegSetValueExA(key, "UpdateUrl", 0, type,
                                       reinterpret_cast<const BYTE*>(value.c_str()),
                                       static_cast<DWORD>(value.size() + 1));
    // The stored size counts the terminating null, as the registry expects of string types.
    RegCloseKey(key);
    return set == ERROR_SUCCESS;
  }
  void Remove(REGSAM view) { RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), view, 0); }
  std::string Read() const {
    return Read_Registry_String("HKEY_LOCAL_MACHINE\\" + path_, "UpdateUrl");
  }

 private:
  std::string path_;
};

}  // namespace

TEST(Windows_Registry, TheThirtyTwoBitViewFirstThenTheSixtyFourBitOne) {
  Test_Key key;
  // The first write decides whether the test can run at all, as HKLM usually needs administrator
  // rights. With nothing in the 32-bit view yet, the next read has to fall through to the 64-bit
  // one.
  if (!key.Set(KEY_WOW64_64KEY, REG_SZ, "http://sixty-four/")) {
    GTEST_SKIP() << "this user may not write HKEY_LOCAL_MACHINE\\Software";
  }
  EXPECT_EQ(key.Read(), "http://sixty-four/");
  ASSERT_TRUE(key.Set(KEY_WOW64_32KEY, REG_SZ, "http://thirty-two/"));
  EXPECT_EQ(key.Read(), "http://thirty-two/");
  // A value of another type, or one longer than 1023 characters, is no usable value: the
  // empty text, not the other view's.
  ASSERT_TRUE(key.Set(KEY_WOW64_32KEY, REG_EXPAND_SZ, "http://expand/"));
  EXPECT_EQ(key.Read(), "");
  ASSERT_TRUE(key.Set(KEY_WOW64_32KEY, REG_SZ, std::string(1024, 'x')));
  EXPECT_EQ(key.Read(), "");
  // The longest usable value: 1023 characters and the terminating null make 1024 bytes.
  ASSERT_TRUE(key.Set(KEY_WOW64_32KEY, REG_SZ, std::string(1023, 'x')));
  EXPECT_EQ(key.Read(), std::string(1023, 'x'));
  key.Remove(KEY_WOW64_32KEY);
  key.Remove(KEY_WOW64_64KEY);
  EXPECT_EQ(key.Read(), "");
}

TEST(Windows_Errors, PosixWordsForTheProgramsOwnNumbersAndTheSystemsForTheRest) {
  EXPECT_EQ(System_Error_Text(ENOENT), "No such file or directory");
  EXPECT_EQ(System_Error_Text(EOVERFLOW), "Value too large for defined data type");
  // The base keeps Windows codes apart from errno numbers. ERROR_SHARING_VIOLATION is 32, which as
  // an errno would be EPIPE.
  const std::string held = System_Error_Text(WINDOWS_ERROR_BASE + ERROR_SHARING_VIOLATION);
  ASSERT_FALSE(held.empty());
  // The wording depends on the language of the system, so the form alone is checked. System
  // messages end in a full stop and a line break, which must be gone for the text to fit inside a
  // longer message.
  EXPECT_NE(held.back(), '.') << held;
  EXPECT_EQ(held.find('\n'), std::string::npos) << held;
}

TEST(Windows_Time, UtcCalendarThroughTheYear9999) {
  struct Case {
    int year;
    int month;  // 0 to 11, as std::tm counts
    int day;
    int64_t seconds;
    int normal_month;
    int normal_day;
  };
  // The 30th of February 2027 lies 70 days after the 22nd of December 2026 (9 + 31 + 28 + 2), and
  // 1797897600 + 70 * 86400 = 1803945600.
  const Case cases[] = {
      {1970, 0, 1, 0, 0, 1},
      {2026, 11, 22, 1797897600, 11, 22},
      {9999, 11, 31, 253402214400, 11, 31},
      // Brought into range as timegm does: the 30th of February is the 2nd of March.
      {2027, 1, 30, 1803945600, 2, 2},
  };
  for (const Case& c : cases) {
    std::tm parts{};
    // std::tm counts years from 1900, so 1970 is stored as 70.
    parts.tm_year = c.year - 1900;
    parts.tm_mon = c.month;
    parts.tm_mday = c.day;
    // Besides giving the seconds, the call writes the normalised date back into `parts`, which the
    // next two checks read.
    EXPECT_EQ(Utc_Calendar_To_Unix(parts), c.seconds) << c.year;
    EXPECT_EQ(parts.tm_mon, c.normal_month) << c.year;
    EXPECT_EQ(parts.tm_mday, c.normal_day) << c.year;
    std::tm back{};
    ASSERT_TRUE(Utc_Calendar(static_cast<time_t>(c.seconds), back));
    EXPECT_EQ(back.tm_year, c.year - 1900);
  }
  // Local time there and back.
  SYSTEMTIME local = Unix_To_Local_System_Time(1797897600);
  // Starts at 0, so a conversion that reports success without storing a result is noticed.
  time_t again = 0;
  ASSERT_TRUE(Local_System_Time_To_Unix(local, again));
  EXPECT_EQ(again, 1797897600);
}

TEST(Windows_Directory, TheProgramsOwnNamesWithAColonAreKeptAndListed) {
  Scratch dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  Fetch(temp, "big.dat", "partial");
  // NTFS takes the part after a colon as the name of a stream inside big.dat, which a directory
  // listing does not show. The note must be an entry of its own, and Names must give it back with
  // the colon.
  ASSERT_EQ(temp.Write_Note("big.dat:resume", "note"), 0);
  std::string note;
  ASSERT_TRUE(temp.Read_Note("big.dat:resume", 100, note));
  EXPECT_EQ(note, "note");
  const std::vector<std::string> names = temp.Dir().Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "big.dat:resume"), names.end());
  // No stream of the partial: a file of its own beside it.
  EXPECT_EQ(dir.Read("temp\\big.dat"), "partial");
}

TEST(Windows_Directory, ReadOnlyFilesAreRemovedAndReplacedAsOnPosix) {
  Scratch dir;
  const Directory open_dir = Directory::Open(dir.Path());
  ASSERT_TRUE(open_dir.Valid());
  dir.Write("old", "old");
  dir.Write("new", "new");
  // Windows refuses to delete or replace a file with this attribute, while POSIX asks for write
  // permission on the directory alone. Rename and Remove have to bridge that difference.
  ASSERT_TRUE(SetFileAttributesA((dir / "old").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(open_dir.Rename("new", open_dir, "old", REPLACE_EXISTING), 0);
  EXPECT_EQ(dir.Read("old"), "new");
  // Set again because `old` is now the file that was `new`, which never had the attribute.
  ASSERT_TRUE(SetFileAttributesA((dir / "old").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(open_dir.Remove("old"), 0);
  EXPECT_EQ(dir.Attributes("old"), INVALID_FILE_ATTRIBUTES);
  // A directory is not removed as a file is.
  ASSERT_EQ(open_dir.Make_Directory("sub", 0777), 0);
  // The error is the errno value, not a Windows code, so callers can test for it on both
  // platforms.
  EXPECT_EQ(open_dir.Remove("sub"), EISDIR);
  EXPECT_EQ(open_dir.Remove_Directory("sub"), 0);
}

TEST(Windows_Install, TheTargetKeepsItsReadOnlyHiddenAndSystemAttributes) {
  Scratch dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  Base_Dir base(dir.Path() + "\\base\\");
  constexpr DWORD KEPT = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  // Needs the directory `base`, which the Base_Dir above has created by now.
  dir.Write("base\\kept.dll", "old");
  ASSERT_TRUE(SetFileAttributesA((dir / "base\\kept.dll").c_str(), KEPT));
  Fetch(temp, "kept.dll", "new");
  Fetch(temp, "plain.dll", "new");
  for (const char* name : {"kept.dll", "plain.dll"}) {
    // Holds a pointer to the directory inside `base`, so `base` must outlive the installation.
    const Install_Target target{&base.Dir(), name, base.Path() + name,
                                std::string(name) + ".norvane-part"};
    EXPECT_TRUE(temp.Install(name, target)) << name;
  }
  EXPECT_EQ(dir.Read("base\\kept.dll"), "new");
  EXPECT_EQ(dir.Attributes("base\\kept.dll") & KEPT, KEPT);
  // A file that had no predecessor gets none of the three attributes.
  EXPECT_EQ(dir.Attributes("base\\plain.dll") & KEPT, 0u);
  // Takes the read-only attribute off again, so that it does not stand in the way when the Scratch
  // is removed.
  SetFileAttributesA((dir / "base\\kept.dll").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Windows_Install, ATargetHeldWithoutSharingIsInUseAndStaysAsItWas) {
  Scratch dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  Base_Dir base(dir.Path() + "\\base\\");
  dir.Write("base\\busy.dll", "old");
  Fetch(temp, "busy.dll", "new");
  // With a share mode of 0, any other attempt to open the file for reading, writing or deleting
  // fails with a sharing violation until this handle is closed.
  HANDLE held = CreateFileA((dir / "base\\busy.dll").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Install_Target target{&base.Dir(), "busy.dll", base.Path() + "busy.dll",
                              "busy.dll.norvane-part"};
  try {
    temp.Install("busy.dll", target);
    ADD_FAILURE() << "installed over a file held without sharing";
  } catch (const Local_File_Error& error) {
    // In use is told apart from other failures by the error code, and the path is that of the
    // target, not of the copy in the temporary directory.
    EXPECT_TRUE(Is_In_Use_Error(error.Error_Code())) << error.what();
    EXPECT_EQ(error.Path(), base.Path() + "busy.dll");
  }
  // Must come before the reads below: while the handle is held, Read could not open busy.dll and
  // would give "<missing>".
  CloseHandle(held);
  EXPECT_EQ(dir.Read("base\\busy.dll"), "old");
  // The fetched copy is still in the temporary directory after the failed installation.
  EXPECT_EQ(dir.Read("temp\\busy.dll"), "new");
}

TEST(Windows_Lock, OneHolderAtATimeInThisProcessToo) {
  Scratch dir;
  using Clock = std::chrono::steady_clock;
  // Not const like `second`, because it is given up below by assigning an empty Directory to it.
  Directory first = Directory::Open(dir.Path());
  ASSERT_EQ(Lock_Directory(first, Clock::now()), LOCK_TAKEN);
  // Another spelling of the same directory, opened separately: the lock belongs to the directory,
  // not to the path text or to the process.
  const Directory second = Directory::Open(dir.Path() + "\\.");
  const auto started = Clock::now();
  EXPECT_EQ(Lock_Directory(second, started + std::chrono::milliseconds(200)), LOCK_BUSY);
  // LOCK_BUSY may not come early; the whole 200 milliseconds until the deadline have to be waited
  // out.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_TRUE(Same_Directory(first, second));
  first = Directory();
  // With the first holder gone the lock is free at once, so a deadline of now is enough.
  EXPECT_EQ(Lock_Directory(second, Clock::now()), LOCK_TAKEN);
}

TEST(Windows_Lock, ALockFileTakenThroughOneHandleWaitsForTheOther) {
  Scratch dir;
  using Clock = std::chrono::steady_clock;
  // The file does not exist yet: the first opening creates it, and the second gets a handle of its
  // own on the same file.
  File_Descriptor first = Open_Lock_File(dir / "state.lock");
  const File_Descriptor second = Open_Lock_File(dir / "state.lock");
  ASSERT_TRUE(first.Valid() && second.Valid());
  ASSERT_EQ(Lock_File(first, Clock::now()), LOCK_TAKEN);
  EXPECT_EQ(Lock_File(second, Clock::now() + std::chrono::milliseconds(100)), LOCK_BUSY);
  // Closing the descriptor gives up the lock; there is no separate unlocking call here.
  first.Close();
  EXPECT_EQ(Lock_File(second, Clock::now()), LOCK_TAKEN);
}

TEST(Windows_Path_Status, DevicesDirectoriesFilesAndNothing) {
  Scratch dir;
  dir.Write("file", "x");
  // NUL names the device whatever the current directory is, so no file has to be made for it.
  EXPECT_EQ(Status_Of("NUL").kind, PATH_DEVICE);
  EXPECT_EQ(Status_Of(dir.Path()).kind, PATH_DIRECTORY);
  EXPECT_EQ(Status_Of(dir / "file").kind, PATH_REGULAR);
  EXPECT_EQ(Status_Of(dir / "absent").kind, PATH_ABSENT);
  EXPECT_EQ(File_Read_Error(dir / "file"), 0);
  // A directory exists but cannot be read as a file, and the answer is the errno value EISDIR. In
  // both functions 0 means that the access would work.
  EXPECT_EQ(File_Read_Error(dir.Path()), EISDIR);
  EXPECT_EQ(Directory_Write_Error(dir.Path()), 0);
}
