/*
 * Opens the user-defined property set of a compound file on first use and keeps it open, so that
 * later reads, writes and the commit work on the same set. Reading leaves an absent set absent,
 * while writing creates it. The caller must call commit() after writeProperties(), because neither
 * writing nor destruction calls it.
 */
#include "filetag/UserPropertySet.h"

#include <algorithm>

#include "common/ErrorDetail.h"
#include "common/Exception.h"
#include "common/HResult.h"
#include "common/TextConversion.h"

namespace kq::filetag {

namespace {

void check(int32_t result, const char* step) {
    if (hr::failed(result)) throw IOException(std::make_unique<HRESULTErrorDetail>(result, step));
}

// Values other than strings do not matter here; only their names must fit.
bool fitsAnsiSet(const std::vector<UserPropertySet::Property>& properties) {
    return std::all_of(properties.begin(), properties.end(), [](const UserPropertySet::Property& property) {
        bool isText = property.value.type == cfb::VT_LPSTR || property.value.type == cfb::VT_LPWSTR;
        return text::fitsWindows1252(property.name) && (!isText || text::fitsWindows1252(property.value.text));
    });
}

}  // namespace

UserPropertySet::UserPropertySet(std::shared_ptr<cfb::Storage> storage) : storage_(std::move(storage)) {}

// Lets go in the reverse order of opening, the storage last.
UserPropertySet::~UserPropertySet() {
    propertyStorage_.reset();
    propertySetStorage_.reset();
    storage_.reset();
}

void UserPropertySet::release() noexcept {
    propertyStorage_.reset();
    propertySetStorage_.reset();
}

std::shared_ptr<cfb::PropertyStorage> UserPropertySet::openPropertyStorage() { return open(false, 0); }

std::shared_ptr<cfb::PropertyStorage> UserPropertySet::open(bool create, uint32_t newSetFlags) {
    // An absent set is not remembered, so a write can still create it after a read found none.
    if (propertyStorage_) return propertyStorage_;
    try {
        check(storage_->propertySetStorage(propertySetStorage_), "getting property set");
        // A storage opened for reading gives a set to read; asking for more would be refused.
        cfb::StatStg stat;
        check(storage_->stat(stat, cfb::STATFLAG_NONAME), "getting property set");
        // The low two bits of the mode hold the kind of access.
        uint32_t mode = (stat.mode & 3) == cfb::STGM_READ ? cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE
                                                          : cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE;
        std::unique_ptr<cfb::PropertyStorage> opened;
        int32_t result = propertySetStorage_->open(cfb::FMTID_UserDefinedProperties(), mode, opened);
        // Only a missing set may lead to creation; any other failure throws.
        if (result == hr::STG_E_FILENOTFOUND) {
            if (!create) {
                release();
                return nullptr;
            }
            check(propertySetStorage_->create(cfb::FMTID_UserDefinedProperties(), nullptr, newSetFlags,
                                              cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE, opened),
                  "creating user-defined property set");
        } else {
            check(result, "opening user-defined property set");
        }
        propertyStorage_ = std::move(opened);
        cfb::PropStat status;
        // The set itself tells its string form, since newSetFlags has no effect on one that
        // existed. If this step fails, the release below keeps a later call from using a set whose
        // ansi_ was never read.
        check(propertyStorage_->stat(status), "getting status of user-defined property set");
        ansi_ = (status.flags & cfb::PROPSETFLAG_ANSI) != 0;
    } catch (...) {
        release();
        throw;
    }
    return propertyStorage_;
}

bool UserPropertySet::readProperty(const std::string& name, cfb::PropValue& value) {
    std::shared_ptr<cfb::PropertyStorage> set = openPropertyStorage();
    if (!set) return false;
    int32_t result = set->readMultiple(name, value);
    check(result, "reading property");
    // S_FALSE is a success code, so check() lets it pass; here it means that the property is
    // absent.
    return result != hr::S_FALSE;
}

void UserPropertySet::writeProperties(const std::vector<Property>& properties) {
    std::shared_ptr<cfb::PropertyStorage> set =
        open(true, fitsAnsiSet(properties) ? cfb::PROPSETFLAG_ANSI : cfb::PROPSETFLAG_DEFAULT);
    for (const Property& property : properties) {
        cfb::PropValue stored = property.value;
        // At most one of these two lines applies. Only the type changes; the text in the value
        // stays as it was.
        if (stored.type == cfb::VT_LPWSTR && ansi_) stored.type = cfb::VT_LPSTR;
        if (stored.type == cfb::VT_LPSTR && !ansi_) stored.type = cfb::VT_LPWSTR;
        check(set->writeMultiple(property.name, stored, cfb::PID_FIRST_USABLE), "writing property");
    }
}

void UserPropertySet::commit() {
    if (!propertyStorage_) return;
    check(propertyStorage_->commit(cfb::STGC_DEFAULT), "committing property change");
}

}  // namespace kq::filetag
