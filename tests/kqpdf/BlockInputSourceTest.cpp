// The block reader must answer qpdf exactly as qpdf's own in-memory source does, across block
// boundaries and at the ends: every operation is run on both and their answers compared.
#include "kqpdf/BlockInputSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDF.hh>
#include <random>
#include <unistd.h>

#include "support/HostileFiles.h"
#include "support/ScratchDir.h"

namespace kq::pdf {
namespace {

class BlockInputSourceTest : public test::ScratchDirTest {
protected:
    std::shared_ptr<BlockInputSource> blockSource(const std::string& content) {
        auto path = dir_ / ("file" + std::to_string(count_++));
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        return std::make_shared<BlockInputSource>(fd, path.string());
    }
    int count_ = 0;
};

TEST_F(BlockInputSourceTest, AnswersAsTheInMemorySourceDoes) {
    const std::size_t block = BlockInputSource::kBlockSize;
    // Runs of line ends that straddle a block boundary, one at the very end, and none at all.
    std::string straddling = std::string(block - 2, 'a') + "\r\n\r\n\n" + std::string(100, 'b') + "\n";
    std::string noEol(block + 10, 'x');
    std::string endsInEols = "abc\r\r\n";
    std::mt19937 random(7);
    std::string mixed;
    for (std::size_t i = 0; i < 3 * block; ++i) {
        unsigned value = random() % 16;
        mixed += value == 0 ? '\n' : value == 1 ? '\r' : static_cast<char>('a' + value);
    }
    for (const std::string* content : {&straddling, &noEol, &endsInEols, &mixed}) {
        std::shared_ptr<BlockInputSource> ours = blockSource(*content);
        BufferInputSource theirs("memory", *content);
        auto size = static_cast<qpdf_offset_t>(content->size());
        std::mt19937 steps(11);
        for (int step = 0; step < 4000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step) + " at " + std::to_string(theirs.tell()));
            switch (steps() % 5) {
                case 0: {
                    qpdf_offset_t to = static_cast<qpdf_offset_t>(steps() % (content->size() + 20));
                    ours->seek(to, SEEK_SET);
                    theirs.seek(to, SEEK_SET);
                    break;
                }
                case 1: {
                    std::size_t length = steps() % 3 == 0 ? steps() % (2 * block) : steps() % 200;
                    std::string a(length, '\0');
                    std::string b(length, '\0');
                    ASSERT_EQ(ours->read(a.data(), length), theirs.read(b.data(), length));
                    ASSERT_EQ(a, b);
                    ASSERT_EQ(ours->getLastOffset(), theirs.getLastOffset());
                    break;
                }
                case 2: ASSERT_EQ(ours->findAndSkipNextEOL(), theirs.findAndSkipNextEOL()); break;
                case 3:
                    if (theirs.tell() > 0 && theirs.tell() <= size) {
                        ours->unreadCh('?');
                        theirs.unreadCh('?');
                    }
                    break;
                default: {
                    qpdf_offset_t back = -static_cast<qpdf_offset_t>(steps() % 50);
                    if (size + back >= 0) {
                        ours->seek(back, SEEK_END);
                        theirs.seek(back, SEEK_END);
                    } else {
                        // Before the start is refused by both (qpdf's source moves there all
                        // the same, so both start again from the beginning).
                        EXPECT_ANY_THROW(ours->seek(back, SEEK_END));
                        EXPECT_ANY_THROW(theirs.seek(back, SEEK_END));
                        ours->rewind();
                        theirs.rewind();
                    }
                    break;
                }
            }
            ASSERT_EQ(ours->tell(), theirs.tell());
        }
    }
}

TEST_F(BlockInputSourceTest, RebuildsADamagedFileAsFromMemory) {
    // The table of a file whose startxref is wrong is rebuilt the same from either source.
    std::string damaged = test::hostile::damagedPdf(std::size_t{2} << 20);
    QPDF fromBlocks;
    fromBlocks.setSuppressWarnings(true);
    fromBlocks.processInputSource(blockSource(damaged));
    QPDF fromMemory;
    fromMemory.setSuppressWarnings(true);
    fromMemory.processInputSource(std::make_shared<BufferInputSource>("memory", damaged));
    EXPECT_EQ(fromBlocks.getAllObjects().size(), fromMemory.getAllObjects().size());
    EXPECT_EQ(fromBlocks.getRoot().unparse(), fromMemory.getRoot().unparse());
    EXPECT_TRUE(fromBlocks.getRoot().getKey("/Pages").isDictionary());
}

}  // namespace
}  // namespace kq::pdf
