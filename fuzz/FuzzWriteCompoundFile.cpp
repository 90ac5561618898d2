// A tag written into a fuzzed compound file: either the write fails and the file keeps every
// byte, or the tag reads back as written and every other stream and storage is unchanged (bytes,
// class ids, state bits and times); only the document summary's property set may differ.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cfb/Storage.h"
#include "common/HResult.h"
#include "filetag/XmlPlatform.h"
#include "fuzz/OfficeWriteFuzz.h"

namespace {

// The tag's own stream, holding the user-defined property set.
constexpr const char* kTagStream = "\005DocumentSummaryInformation";

// Path inside the file and what a write must keep of that element, sorted: a damaged file may
// hold siblings of one name, whose order a rewrite may change.
using Tree = std::vector<std::pair<std::string, std::string>>;

std::string describe(const kq::cfb::StatStg& st) {
    std::string text = std::to_string(st.type) + "|" + st.clsid.toString() + "|" + std::to_string(st.stateBits) + "|" +
                       std::to_string(st.created) + "|" + std::to_string(st.modified);
    return text;
}

bool collect(kq::cfb::Storage& storage, const std::string& prefix, Tree& tree, int depth) {
    if (depth > 64) return false;
    std::vector<kq::cfb::StatStg> children;
    if (kq::hr::failed(storage.enumerate(children))) return false;
    for (const auto& child : children) {
        const std::string path = prefix + "/" + child.name;
        if (child.type == kq::cfb::STGTY_STORAGE) {
            std::unique_ptr<kq::cfb::Storage> inner;
            if (kq::hr::failed(
                    storage.openStorage(child.name, kq::cfb::STGM_READ | kq::cfb::STGM_SHARE_EXCLUSIVE, inner)))
                return false;
            tree.emplace_back(path, describe(child));
            if (!collect(*inner, path, tree, depth + 1)) return false;
        } else if (child.type == kq::cfb::STGTY_STREAM) {
            if (prefix.empty() && child.name == kTagStream) continue;
            if (child.size > (8u << 20)) return false;
            std::unique_ptr<kq::cfb::Stream> stream;
            if (kq::hr::failed(
                    storage.openStream(child.name, kq::cfb::STGM_READ | kq::cfb::STGM_SHARE_EXCLUSIVE, stream)))
                return false;
            std::string bytes(child.size, '\0');
            std::size_t done = 0;
            if (kq::hr::failed(stream->read(bytes.data(), bytes.size(), &done)) || done != bytes.size()) return false;
            tree.emplace_back(path, describe(child) + "|" + bytes);
        }
    }
    return true;
}

std::optional<Tree> treeOf(const std::filesystem::path& path) {
    std::unique_ptr<kq::cfb::Storage> root;
    if (kq::hr::failed(kq::cfb::openStorage(path, kq::cfb::STGM_READ | kq::cfb::STGM_SHARE_DENY_WRITE, root)))
        return std::nullopt;
    Tree tree;
    kq::cfb::StatStg rootStat;
    if (kq::hr::failed(root->stat(rootStat, kq::cfb::STATFLAG_NONAME))) return std::nullopt;
    tree.emplace_back("/", rootStat.clsid.toString() + "|" + std::to_string(rootStat.stateBits));
    if (!collect(*root, "", tree, 0)) return std::nullopt;
    std::sort(tree.begin(), tree.end());
    return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kq::fuzz::PrivateFolder folder;
    if (!folder.ok()) return 0;
    const std::filesystem::path document = folder.path() / "fuzz.doc";
    if (!kq::fuzz::writeBytes(document, data, size)) return 0;
    const std::string before = kq::fuzz::fileBytes(document);
    const std::optional<Tree> treeBefore = treeOf(document);

    kq::filetag::XmlPlatformUse xml;
    const bool written = kq::fuzz::writeOfficeTag(document);
    KQ_WRITE_PROMISE(folder.holdsOnly(document), "nothing but the document is left in its folder");
    if (!written) {
        KQ_WRITE_PROMISE(kq::fuzz::fileBytes(document) == before, "a failed write leaves every byte");
        return 0;
    }

    kq::fuzz::expectOfficeTagReadsBack(document);
    if (treeBefore) {
        const std::optional<Tree> treeAfter = treeOf(document);
        KQ_WRITE_PROMISE(treeAfter && *treeAfter == *treeBefore, "every other stream and storage is kept");
    }
    return 0;
}
