// The record of a run: every location tried and every listed entry, in list order.
#include "report/run_report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "run/run_options.h"
#include "select/rules.h"
#include "test_dir.h"
#include "transfer_fixtures.h"
#include "update/update_run.h"

// Runs a whole update over two locations and five listed entries, each chosen to end in a
// different way, and then reads the record instead of the console.
TEST(Run_Record, HoldsWhatBecameOfEachLocationAndEachEntry) {
  Test_Dir dir;
  const std::string location = Sub_Dir(dir.Path(), "location");
  const std::string base = Sub_Dir(dir.Path(), "base");
  Put_File(location, "/new.vdb", "new");
  Put_File(location, "/same.vdb", "same");
  Put_File(base, "/same.vdb", "same");
  // gone.vdb is listed but has no file in the location, and the colon in a:b.vdb makes its name
  // unsafe. other.txt falls to the "*" rule with mode 0.
  Put_File(location, "/kavrel32.lst",
           "+new.vdb,6be34445\n+same.vdb,fc50f144\n+gone.vdb,00000001\n+a:b.vdb,00000001\n"
           "+other.txt,00000001\n");
  Run_Options options;
  // With this set the run ends with 0 although gone.vdb cannot be fetched.
  options.SkipNonExists = true;
  // The entries' records are kept for a report.
  options.ReportGiven = true;
  Rule_List rules = {{"*.vdb", MODE_ADD | MODE_UPDATE, -1}, {"*", 0, -1}};
  std::ostringstream console;
  Dual_Output out(&console, nullptr);
  Run_Record record;

  // The first location does not exist, so the run must note why and go on to the second.
  const int code = Run_Update(options, rules, {"/nowhere", location}, base + "\\",
                              dir.Path() + "\\temp\\", out, record);

  ASSERT_EQ(code, 0) << console.str();
  // The sizes are asserted before the elements are read, since indexing past the end would be
  // undefined.
  ASSERT_EQ(record.locations.size(), 2u);
  EXPECT_FALSE(record.locations[0].used);
  EXPECT_EQ(record.locations[0].reason,
            "cannot read the file (the location's directory does not exist)");
  EXPECT_TRUE(record.locations[1].used);
  EXPECT_EQ(record.locations[1].location, location + "\\");
  ASSERT_EQ(record.entries.size(), 5u);
  const Entry_Action actions[] = {ACTION_INSTALLED, ACTION_SAME, ACTION_MISSING, ACTION_UNSAFE,
                                  ACTION_SKIPPED};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(record.entries[i].action, actions[i]) << i;
  const Entry_Record& fetched = record.entries[0];
  EXPECT_EQ(fetched.name, "new.vdb");
  EXPECT_EQ(fetched.bytes, 3);
  EXPECT_EQ(fetched.attempts, 1);
  EXPECT_EQ(fetched.rule, "*.vdb");
  EXPECT_EQ(fetched.rule_mode, '*');
  // Nothing was fetched for an entry that is already the same, and -1 tells this apart from a
  // fetched file of 0 bytes.
  EXPECT_EQ(record.entries[1].bytes, -1);
  EXPECT_EQ(record.entries[2].reason, "cannot read the file (No such file or directory)");
  EXPECT_EQ(record.entries[4].rule, "*");
  EXPECT_EQ(record.entries[4].rule_mode, '-');
  EXPECT_EQ(record.result, 0);
}
