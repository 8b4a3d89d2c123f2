#include "report/report_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using Json = nlohmann::json;

Json Parsed(const Run_Record& record) { return Json::parse(Report_Json(record)); }

Entry_Record Entry(std::string name) {
  Entry_Record entry;
  entry.name = std::move(name);
  return entry;
}

Location_Record Location(std::string location, std::string reason = "") {
  Location_Record tried;
  tried.location = std::move(location);
  tried.used = reason.empty();
  tried.reason = std::move(reason);
  return tried;
}

TEST(Report_Json, KeepsEveryNameExactlyAndTheTextValidWhateverItsBytes) {
  Run_Record record;
  const struct {
    std::string name;
    const char* shown;
    const char* hex;  // null: no name_hex
  } cases[] = {
      {"plain.vdb", "plain.vdb", nullptr},
      {"\xC3\xBC \"q\" \\ {}.vdb", "\xC3\xBC \"q\" \\ {}.vdb", nullptr},
      {std::string("nul\0tab\t.vdb", 12), nullptr, nullptr},
      {"caf\xE9.vdb", "caf\xEF\xBF\xBD.vdb", "636166e92e766462"},
      // Overlong, surrogate and cut-off sequences are no UTF-8 either.
      {"\xC0\xAF", nullptr, "c0af"},
      {"\xED\xA0\x80", nullptr, "eda080"},
      {"end\xE2\x82", nullptr, "656e64e282"},
  };
  for (const auto& c : cases) record.entries.push_back(Entry(c.name));
  record.locations.push_back(Location("http://bad\xFFhost/"));

  const Json json = Parsed(record);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& entry = json["entries"][i];
    if (cases[i].shown != nullptr) {
      EXPECT_EQ(entry["name"], cases[i].shown) << i;
    }
    if (cases[i].hex == nullptr) {
      EXPECT_FALSE(entry.contains("name_hex")) << i;
      EXPECT_EQ(entry["name"], cases[i].name) << i;
    } else {
      EXPECT_EQ(entry["name_hex"], cases[i].hex) << i;
    }
  }
  EXPECT_EQ(json["location"], "http://bad\xEF\xBF\xBDhost/");
}

TEST(Report_Json, WritesTheRecordsFieldsAndNullWhereNothingIsKnown) {
  Run_Record record;
  record.version = "9.9";
  record.started = 1784800000;  // 2026-07-23 09:46:40 UTC
  record.ended = 1784800061;
  record.result = 2;
  record.locations = {Location("ftp://h/", "FTP answer 530"), Location("http://u:***@h/")};
  Entry_Record fetched = Entry("a.vdb");
  fetched.action = ACTION_FAILED;
  fetched.local = LOCAL_STATE_DIFFERS;
  fetched.has_rule = true;
  fetched.rule = "*.vdb";
  fetched.rule_mode = '+';
  fetched.rule_max_size = 500;
  fetched.bytes = 42;
  fetched.crc = 0x1A2B;
  fetched.seconds = 1.23456;
  fetched.attempts = 2;
  fetched.reason = "the connection broke";
  record.entries = {fetched, Entry("b.txt")};

  const Json json = Parsed(record);
  EXPECT_EQ(json["schema"], "norvane-report/1");
  EXPECT_EQ(json["version"], "9.9");
  EXPECT_EQ(json["result"], 2);
  EXPECT_EQ(json["meaning"], "communication error while fetching the listed files");
  EXPECT_EQ(json["started"], "2026-07-23T09:46:40Z");
  EXPECT_EQ(json["ended"], "2026-07-23T09:47:41Z");
  EXPECT_EQ(json["location"], "http://u:***@h/");
  EXPECT_EQ(json["locations"][0]["reason"], "FTP answer 530");
  EXPECT_TRUE(json["locations"][1]["reason"].is_null());
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_TRUE(json["manifest_version"].is_null());
  EXPECT_EQ(json["entries"][0],
            Json::parse(R"({"name": "a.vdb", "action": "failed", "local": "differs",
                            "rule": {"mask": "*.vdb", "mode": "+", "max_size": 500},
                            "bytes": 42, "crc": "00001a2b", "seconds": 1.235, "attempts": 2,
                            "reason": "the connection broke"})"));
  EXPECT_EQ(json["entries"][1],
            Json::parse(R"({"name": "b.txt", "action": "not-reached", "local": null,
                            "rule": null, "bytes": null, "crc": "00000000", "seconds": 0.0,
                            "attempts": 0, "reason": null})"));
  EXPECT_EQ(json["totals"]["failed"], 1);
  EXPECT_EQ(json["totals"]["not-reached"], 1);
  EXPECT_EQ(json["totals"]["listed"], 2);
  EXPECT_EQ(json["totals"]["bytes"], 42);
}

}  // namespace
