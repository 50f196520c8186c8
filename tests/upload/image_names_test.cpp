// The names the capture writes and the clean-up recognises come from one place: every name
// the builder makes is recognised, and nothing else is.
#include <gtest/gtest.h>

#include <string>

#include "upload/image_names.h"

namespace {

const common::SysTime kT = common::SysTime(std::chrono::nanoseconds(1714564800500000000LL));

// The inputs mix path separators, quotes, control characters, a leading dot and an empty position,
// so the builder has to replace characters and still produce a name that the recogniser takes.
TEST(ImageNames, EveryBuiltNameIsRecognisedAndBelongsToItsWeighing) {
  struct Case {
    std::string service, position;
    int slot;
  } cases[] = {
      {"scale-1", "entry", 2}, {"scale-1", "", 0},         {"scale_1", "lane_a", 255}, {"../x", "in/../out", 1},
      {"a|b", "c\nd", 3},      {"scale-1", "süd", 10},     {".hidden", "x", 1},        {"_", "_", 1},
      {"s\"1", "gate \"b\"", 1}, {"s\\1", "a\tb\x7f", 1},
  };
  for (const auto& c : cases) {
    const std::string name = upload::BuildImageName(c.service, c.position, c.slot, kT);
    EXPECT_TRUE(upload::IsImageName(name)) << name;
    // Nothing a file system or a multipart header would refuse.
    EXPECT_EQ(name.find_first_of("/\\\"|\n\t\x7f"), std::string::npos) << name;
    // The raw service goes in, such as "../x", although the name holds no slash: the match has to
    // allow for the builder's replacements.
    EXPECT_TRUE(upload::ImageNameBelongsTo(name, c.service, kT)) << name;
    // A name is tied to its weighing to the nanosecond, so weighings close together do not claim
    // each other's images.
    EXPECT_FALSE(upload::ImageNameBelongsTo(name, c.service, kT + std::chrono::nanoseconds(1))) << name;
    const std::string tmp = upload::TempImageName(name, "0123456789abcdef");
    EXPECT_TRUE(upload::IsTempImageName(tmp)) << tmp;
    // The two kinds must stay apart, or an unfinished file would pass for a complete image.
    EXPECT_FALSE(upload::IsImageName(tmp)) << tmp;
  }
}

TEST(ImageNames, ForeignNamesAreNotImages) {
  // Mostly near misses of a valid name such as a_b_slot1_5.jpg: slot01 and _05 fail for the
  // leading zero, .JPG for its case.
  for (const char* name : {"weighings.db", "notes.jpg", "x_slot1_5.jpg", "_pos_slot1_5.jpg", "a_b_slot_5.jpg",
                           "a_b_slot1_.jpg", "a_b_slot01_5.jpg", "a_b_slot1_05.jpg", "a_b_slot1_5.jpeg",
                           "a_b_slot1_5.JPG", "a_b_slot1_-5.jpg", "a/b_c_slot1_5.jpg", "a|b_c_slot1_5.jpg",
                           "a_b_slot1_5.jpg.bak", ".a_b_slot1_5.jpg.0123456789abcdef"}) {
    EXPECT_FALSE(upload::IsImageName(name)) << name;
  }
  // In turn: upper-case hex, a token of 4 digits instead of 16, no leading dot or token, an inner
  // name that is no image, and trailing text.
  for (const char* name : {".a_b_slot1_5.jpg.0123456789ABCDEF.tmp", ".a_b_slot1_5.jpg.0123.tmp", "a_b_slot1_5.jpg.tmp",
                           ".notes.0123456789abcdef.tmp", ".a_b_slot1_5.jpg.0123456789abcdef.tmp.x"}) {
    EXPECT_FALSE(upload::IsTempImageName(name)) << name;
  }
}

}  // namespace
