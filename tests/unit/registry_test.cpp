#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "test_dir.h"

namespace {

constexpr const char* KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvenco\\KavrelUpdate\\Settings";
const std::string HEADER = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string KEY_LINE = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvenco\\KavrelUpdate\\Settings]\r\n";

// Points NORVANE_REGISTRY somewhere for one test and puts the old value back afterwards.
class Registry_Variable {
 public:
  explicit Registry_Variable(const char* value) {
    if (const char* old = getenv("NORVANE_REGISTRY")) old_ = old;
    if (value != nullptr) {
      setenv("NORVANE_REGISTRY", value, 1);
    } else {
      unsetenv("NORVANE_REGISTRY");
    }
  }
  ~Registry_Variable() {
    if (old_) {
      setenv("NORVANE_REGISTRY", old_->c_str(), 1);
    } else {
      unsetenv("NORVANE_REGISTRY");
    }
  }
  Registry_Variable(const Registry_Variable&) = delete;
  Registry_Variable& operator=(const Registry_Variable&) = delete;

 private:
  std::optional<std::string> old_;
};

// UTF-16LE with its byte-order mark, as the registry editor writes it.
std::string Utf16(const std::u16string& text) {
  std::string out = "\xFF\xFE";
  for (char16_t unit : text) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

std::string Read_With(const std::string& content, const char* value = "UpdateUrl",
                      const char* key = KEY) {
  Test_Dir dir;
  std::string path = dir.Write("export.reg", content);
  Registry_Variable variable(path.c_str());
  return Read_Registry_String(key, value);
}

struct Registry_Case {
  const char* what;
  std::string content;
  std::string expected;
};

TEST(Read_Registry_String, ReadsTheStringValueOfAnExportFile) {
  const Registry_Case cases[] = {
      {"version 5", HEADER + KEY_LINE + "\"UpdateUrl\"=\"http://m/av/\"\r\n", "http://m/av/"},
      {"REGEDIT4 with LF", "REGEDIT4\n\n" + KEY_LINE + "\"UpdateUrl\"=\"http://m/\"\n",
       "http://m/"},
      {"UTF-8 BOM", "\xEF\xBB\xBF" + HEADER + KEY_LINE + "\"UpdateUrl\"=\"x\"\r\n", "x"},
      {"no line end at the end", HEADER + KEY_LINE + "\"UpdateUrl\"=\"x\"", "x"},
      {"key path case",
       HEADER + "[hkey_local_machine\\software\\MORVENCO\\kavrelupdate\\settings]\n"
                "\"UpdateUrl\"=\"x\"\n",
       "x"},
      {"value name case", HEADER + KEY_LINE + "\"updateurl\"=\"x\"\n", "x"},
      {"escapes", HEADER + KEY_LINE + "\"UpdateUrl\"=\"\\\\\\\\srv\\\\share \\\"q\\\"\"\n",
       "\\\\srv\\share \"q\""},
      {"other backslashes stay", HEADER + KEY_LINE + "\"UpdateUrl\"=\"a\\nb\"\n", "a\\nb"},
      {"among other values",
       HEADER + KEY_LINE + "\"Other\"=\"o\"\n\"Level\"=dword:00000001\n\"UpdateUrl\"=\"x\"\n", "x"},
      {"later line sets it again",
       HEADER + KEY_LINE + "\"UpdateUrl\"=\"first\"\n" + KEY_LINE + "\"UpdateUrl\"=\"second\"\n",
       "second"},
      {"1023 characters", HEADER + KEY_LINE + "\"UpdateUrl\"=\"" + std::string(1023, 'a') + "\"\n",
       std::string(1023, 'a')},
      {"characters, not bytes",
       HEADER + KEY_LINE + "\"UpdateUrl\"=\"" + std::string(1022, 'a') + "\xC3\xA9\"\n",
       std::string(1022, 'a') + "\xC3\xA9"},
  };
  for (const Registry_Case& c : cases) EXPECT_EQ(Read_With(c.content), c.expected) << c.what;
}

TEST(Read_Registry_String, AnythingButAReadableStringValueIsEmpty) {
  const Registry_Case cases[] = {
      {"dword", HEADER + KEY_LINE + "\"UpdateUrl\"=dword:00000001\n", ""},
      {"hex", HEADER + KEY_LINE + "\"UpdateUrl\"=hex(2):68,00,00,00\n", ""},
      {"deleted value", HEADER + KEY_LINE + "\"UpdateUrl\"=\"x\"\n\"UpdateUrl\"=-\n", ""},
      {"deleted key", HEADER + KEY_LINE + "\"UpdateUrl\"=\"x\"\n[-HKEY_LOCAL_MACHINE\\SOFTWARE]\n",
       ""},
      {"dword set later", HEADER + KEY_LINE + "\"UpdateUrl\"=\"x\"\n\"UpdateUrl\"=dword:1\n", ""},
      {"1024 characters", HEADER + KEY_LINE + "\"UpdateUrl\"=\"" + std::string(1024, 'a') + "\"\n",
       ""},
      {"very long line",
       HEADER + KEY_LINE + "\"UpdateUrl\"=\"" + std::string(1 << 20, 'a') + "\"\n", ""},
      {"unterminated text", HEADER + KEY_LINE + "\"UpdateUrl\"=\"x\n", ""},
      {"text after the quote", HEADER + KEY_LINE + "\"UpdateUrl\"=\"x\" y\n", ""},
      {"other value only", HEADER + KEY_LINE + "\"UpdateUrl2\"=\"x\"\n", ""},
      {"other key", HEADER + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"UpdateUrl\"=\"x\"\n", ""},
      {"subkey",
       HEADER + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvenco\\KavrelUpdate\\Settings\\Sub]\n"
                "\"UpdateUrl\"=\"x\"\n",
       ""},
      {"value before any key", HEADER + "\"UpdateUrl\"=\"x\"\n", ""},
      {"no header", KEY_LINE + "\"UpdateUrl\"=\"x\"\n", ""},
      {"wrong header", "REGEDIT5\n" + KEY_LINE + "\"UpdateUrl\"=\"x\"\n", ""},
      {"empty file", "", ""},
      {"binary junk", std::string("\x00\xff\xfe\r\n[\x01]\"\\", 10), ""},
      {"stray continuation bytes",
       HEADER + KEY_LINE + "\"UpdateUrl\"=\"http://a/" + std::string(1100, '\x80') + "\"\n", ""},
      {"truncated sequences", [] {
         std::string text;
         for (int i = 0; i < 600; ++i) text += "\xE2\x82";
         return HEADER + KEY_LINE + "\"UpdateUrl\"=\"" + text + "\"\n";
       }(),
       ""},
      {"continuations past their lead",
       HEADER + KEY_LINE + "\"UpdateUrl\"=\"\xC3" + std::string(1100, '\x80') + "\"\n", ""},
  };
  for (const Registry_Case& c : cases) EXPECT_EQ(Read_With(c.content), c.expected) << c.what;
}

TEST(Read_Registry_String, CountsTheLimitInCharacters) {
  std::string two_byte;
  for (int i = 0; i < 1023; ++i) two_byte += "\xC3\xA9";  // 1023 characters, 2046 bytes
  EXPECT_EQ(Read_With(HEADER + KEY_LINE + "\"UpdateUrl\"=\"" + two_byte + "\"\n"), two_byte);
  EXPECT_EQ(Read_With(HEADER + KEY_LINE + "\"UpdateUrl\"=\"" + two_byte + "e\"\n"), "");
}

TEST(Read_Registry_String, ReadsUtf16WithItsByteOrderMark) {
  const std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvenco\\KavrelUpdate\\Settings]\r\n"
      u"\"UpdateUrl\"=\"http://m\u00e9/\U0001F600/\"\r\n";
  EXPECT_EQ(Read_With(Utf16(text)), "http://m\xC3\xA9/\xF0\x9F\x98\x80/");
  EXPECT_EQ(Read_With(Utf16(u"REGEDIT4\n[A]\n\"V\"=\"\xD800x\"\n"), "V", "A"), "\xEF\xBF\xBDx");
}

TEST(Read_Registry_String, MissingFileOrVariableIsEmpty) {
  Test_Dir dir;
  {
    Registry_Variable variable(nullptr);
    EXPECT_EQ(Read_Registry_String(KEY, "UpdateUrl"), "");
  }
  {
    Registry_Variable variable("");
    EXPECT_EQ(Read_Registry_String(KEY, "UpdateUrl"), "");
  }
  {
    Registry_Variable variable((dir.Path() + "/none.reg").c_str());
    EXPECT_EQ(Read_Registry_String(KEY, "UpdateUrl"), "");
  }
  {
    Registry_Variable variable(dir.Path().c_str());
    EXPECT_EQ(Read_Registry_String(KEY, "UpdateUrl"), "");
  }
}

}  // namespace
