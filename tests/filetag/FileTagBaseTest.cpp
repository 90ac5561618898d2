/*
 * Checks through a small subclass that FileTagBase loads on first use, tries again after a load
 * that threw, and then answers from the records it holds.
 */
#include <gtest/gtest.h>

#include "common/Exception.h"
#include "filetag/FileTagBase.h"

namespace kq::filetag {
namespace {

// Fails its first load, then finds a version record.
class FlakyTag final : public FileTagBase {
public:
    FlakyTag() : FileTagBase("doc.docx") {}
    void write() override {}
    int loads = 0;

protected:
    void load() override {
        if (++loads == 1) throw IOException();
        version_ = std::make_shared<VersionInfo>(VersionInfo{7, 0, 5, false});
    }
};

TEST(FileTagBaseTest, FailedLoadIsRetriedAndSuccessfulLoadHappensOnce) {
    FlakyTag tag;
    // Differs from the loaded record in each field, so the comparison below proves that all four
    // were overwritten.
    IFileTag::VersionInfo version{1, 1, 1, true};
    EXPECT_THROW(tag.getVersion(version), IOException);
    EXPECT_TRUE(tag.getVersion(version));
    EXPECT_EQ(version, (IFileTag::VersionInfo{7, 0, 5, false}));

    IFileTag::SettingsInfo settings{};
    settings.dpi = 99;
    EXPECT_FALSE(tag.getSettings(settings));
    EXPECT_EQ(settings.dpi, 99) << "an absent record leaves the argument alone";
    tag.setSettings(settings);
    IFileTag::SettingsInfo back;
    EXPECT_TRUE(tag.getSettings(back));
    EXPECT_EQ(back.dpi, 99);
    // One load threw and one succeeded; the settings calls after them caused no other.
    EXPECT_EQ(tag.loads, 2);
}

}  // namespace
}  // namespace kq::filetag
