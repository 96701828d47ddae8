/*
 * Gives random access to the streams inside an OLE2 compound file, following sector chains link by
 * link on demand. CompoundFile::open comes first: it reads the header, then the directory, and
 * sets up the mini stream and its allocation table, which root_entries and stream rely on. A
 * CompoundStream read seeks to a chain position by asking the file for links, then copies bytes
 * through read_sector from the ByteSource. Mini streams take that path twice, as their sectors and
 * links lie in regular streams. Even reads move shared caches and cursors, so a file and its
 * streams need one thread at a time.
 */
#include "processors/spreadsheet/compound_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zenfold::processors::spreadsheet {

namespace {

constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA; // larger ids mark chain ends and special sectors
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::size_t kEntryBytes = 128;
constexpr std::uint64_t kCheckpointEvery = 64;
constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Assembled byte by byte, so the value is little-endian on any host and p needs no alignment.
std::uint16_t u16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32(const std::uint8_t* p)
{
    // Widened before shifting: a byte promoted to int and shifted by 24 could reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t u64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Compares by subtraction because offset + count could wrap. With size 100, offset 90 and count 10
// pass and count 11 fails; offset 101 fails the first test, before size - offset could wrap.
bool in_range(std::uint64_t size, std::uint64_t offset, std::size_t count)
{
    return offset <= size && count <= size - offset;
}

// Owns the descriptor and closes it on destruction, hence no copying. The cache is one window of
// the file, from cache_start_ for cache_length_ bytes.
class FileSource : public ByteSource
{
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size), cache_(kCacheBytes) {}
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t size() const override { return size_; }

    bool read(std::uint64_t offset, std::size_t count, std::uint8_t* out) override
    {
        if (!in_range(size_, offset, count)) {
            return false;
        }
        // The whole range must lie in the window. With 16,384 bytes cached from 1,000, a read of
        // 512 at 17,000 would end at 16,512 in the window, so it misses and the window is refilled
        // from 17,000.
        if (offset >= cache_start_ && offset - cache_start_ + count <= cache_length_) {
            std::memcpy(out, cache_.data() + (offset - cache_start_), count);
            return true;
        }
        // Too big for the window, so it goes straight to the caller and leaves the cached range
        // valid.
        if (count > kCacheBytes) {
            return pread_all(out, count, offset);
        }
        // Cut at the end of the file, yet never below count: the range check and the size test
        // above guarantee that.
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kCacheBytes, size_ - offset));
        // Emptied before the buffer is overwritten, so a failed read cannot leave the old range
        // describing new or partial bytes.
        cache_length_ = 0;
        if (!pread_all(cache_.data(), length, offset)) {
            return false;
        }
        cache_start_ = offset;
        cache_length_ = length;
        std::memcpy(out, cache_.data(), count);
        return true;
    }

private:
    static constexpr std::size_t kCacheBytes = 16 * 1024;

    bool pread_all(std::uint8_t* out, std::size_t count, std::uint64_t offset) const
    {
        // pread may return fewer bytes than asked, so the rest is requested again. A return of 0
        // means the file now ends earlier than the recorded size; it counts as failure, which also
        // keeps the loop from spinning.
        while (count > 0) {
            ssize_t got = ::pread(fd_, out, count, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            out += got;
            count -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
        return true;
    }

    int fd_;
    std::uint64_t size_;
    std::vector<std::uint8_t> cache_;
    std::uint64_t cache_start_ = 0;
    std::size_t cache_length_ = 0;
};

class MemorySource : public ByteSource
{
public:
    explicit MemorySource(std::string_view data) : data_(data) {}

    std::uint64_t size() const override { return data_.size(); }

    bool read(std::uint64_t offset, std::size_t count, std::uint8_t* out) override
    {
        if (!in_range(data_.size(), offset, count)) {
            return false;
        }
        std::memcpy(out, data_.data() + offset, count);
        return true;
    }

private:
    std::string_view data_;
};

} // namespace

Result<std::unique_ptr<ByteSource>> open_file_source(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(std::generic_category().message(errno));
    }
    struct stat status
    {};
    if (::fstat(fd, &status) != 0) {
        // Saved first, since close may change errno.
        int error = errno;
        ::close(fd);
        return fail(std::generic_category().message(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail(std::generic_category().message(S_ISDIR(status.st_mode) ? EISDIR : EINVAL));
    }
    // From here the source owns fd.
    return std::unique_ptr<ByteSource>(new FileSource(fd, static_cast<std::uint64_t>(status.st_size)));
}

std::unique_ptr<ByteSource> memory_source(std::string_view data)
{
    return std::make_unique<MemorySource>(data);
}

// ---- Streams --------------------------------------------------------------------------------------------------

CompoundStream::CompoundStream(CompoundFile& file, std::uint32_t start, std::uint64_t size, bool mini)
    : file_(&file), size_(size), mini_(mini), sector_(start), checkpoints_{start}
{}

// Moves the cursor to chain position index. On failure it stays at the last position reached, with
// index_ and sector_ still matching.
bool CompoundStream::seek(std::uint64_t index)
{
    if (index < index_) {
        // Links lead forwards only, so going back restarts at a checkpoint. From position 200, a
        // seek to 130 takes checkpoint 2, position 128, and follows two links.
        std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(index / kCheckpointEvery, checkpoints_.size() - 1));
        index_ = k * kCheckpointEvery;
        sector_ = checkpoints_[k];
    }
    auto step = [&](std::uint32_t next) {
        if (next > kMaxRegularSector) {
            return false;
        }
        sector_ = next;
        ++index_;
        // The size test adds each checkpoint once and in order, even when links are walked again
        // after going back.
        if (index_ % kCheckpointEvery == 0 && index_ / kCheckpointEvery == checkpoints_.size()) {
            checkpoints_.push_back(sector_);
        }
        return true;
    };
    while (index_ < index) {
        if (mini_) {
            auto next = file_->next(sector_, true);
            if (!next || !step(*next)) {
                return false;
            }
            continue;
        }
        // Follow the links held by one allocation-table sector without looking the sector up again: a stream
        // written in one piece has 128 (or 1,024) links a table sector, and reaching a sheet behind a large
        // shared-string table walks tens of thousands of them.
        const std::uint8_t* table = file_->fat_table(sector_);
        if (table == nullptr) {
            return false;
        }
        // With 512-byte sectors a table sector holds 128 links, so mask is 127. Sector 300 gives
        // first 256 and slot 44, and the loop stays on this table while the chain remains within
        // 256 to 383. No other lookup happens meanwhile, so the table pointer stays valid.
        std::uint32_t mask = (std::uint32_t{1} << (file_->shift_ - 2)) - 1;
        std::uint32_t first = sector_ & ~mask;
        do {
            if (!step(u32(table + 4 * (sector_ & mask)))) {
                return false;
            }
        } while (index_ < index && (sector_ & ~mask) == first);
    }
    // Catches a start that is itself an end mark: position 0 is reached without a step that would
    // test it.
    return sector_ <= kMaxRegularSector;
}

// Splits the range at sector borders. With 512-byte sectors, 100 bytes at offset 1,000 become 24
// from chain position 1 at byte 488, then 76 from position 2. On failure, out may already be
// partly filled.
bool CompoundStream::read(std::uint64_t offset, std::size_t count, std::uint8_t* out)
{
    if (!in_range(size_, offset, count)) {
        return false;
    }
    unsigned shift = file_->shift(mini_);
    std::uint64_t sector_bytes = std::uint64_t{1} << shift;
    while (count > 0) {
        if (!seek(offset >> shift)) {
            return false;
        }
        auto within = static_cast<std::uint32_t>(offset & (sector_bytes - 1));
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, sector_bytes - within));
        if (!file_->read_sector(sector_, mini_, within, take, out)) {
            return false;
        }
        out += take;
        offset += take;
        count -= take;
    }
    return true;
}

// ---- The file -------------------------------------------------------------------------------------------------

Result<void> CompoundFile::open()
{
    std::uint8_t header[kHeaderBytes];
    if (!source_.read(0, kHeaderBytes, header) || std::memcmp(header, kSignature, sizeof kSignature) != 0) {
        return fail("not an OLE2 compound file");
    }
    shift_ = u16(header + 30);
    mini_shift_ = u16(header + 32);
    // These limits keep later arithmetic valid: shift_ - 2 stays positive, and a sector holds at
    // least 32 links, so dividing by per_sector - 1 is never by zero.
    if (u16(header + 28) != 0xFFFE || shift_ < 7 || shift_ > 16 || mini_shift_ < 2 || mini_shift_ >= shift_) {
        return fail("the compound file's header is damaged");
    }
    first_directory_ = u32(header + 48);
    mini_cutoff_ = u32(header + 56);
    first_mini_fat_ = u32(header + 60);
    next_difat_ = u32(header + 68);
    // Unused slots are kept so that positions match allocation-table indexes; fat_table turns
    // their marks away. The list is appended to, so open must run once per object.
    for (std::size_t i = 0; i < kHeaderDifatEntries; ++i) {
        difat_.push_back(u32(header + 76 + 4 * i));
    }
    // Must precede the first directory read, because fat_table fills these buffers by their size.
    for (auto& cached : fat_cache_) {
        cached.bytes.resize(std::size_t{1} << shift_);
    }
    // No chain can hold more bytes than the file, so none is read past that: a looping chain ends there too.
    directory_ = std::make_unique<CompoundStream>(*this, first_directory_, source_.size(), false);
    auto root = entry(0);
    if (!root || root->type != 5) {
        return fail("the compound file's directory is damaged");
    }
    root_ = *root;
    // The root entry's own start and size describe the mini stream, which is itself a chain of
    // regular sectors.
    mini_stream_ = std::make_unique<CompoundStream>(*this, root_.start, std::min(root_.size, source_.size()), false);
    mini_fat_ = std::make_unique<CompoundStream>(*this, first_mini_fat_, source_.size(), false);
    return {};
}

Result<std::vector<DirectoryEntry>> CompoundFile::root_entries()
{
    std::vector<DirectoryEntry> entries;
    std::unordered_set<std::uint32_t> seen;
    std::vector<std::uint32_t> pending{root_.child};
    while (!pending.empty()) {
        std::uint32_t id = pending.back();
        pending.pop_back();
        if (id == kNoEntry || !seen.insert(id).second) {
            continue; // a tree that loops back is read once
        }
        auto found = entry(id);
        if (!found) {
            return fail(found.error());
        }
        // Left is pushed last and so popped first: an entry comes before its left subtree, then
        // its right. Its child is not followed, which leaves out the contents of nested storages.
        pending.push_back(found->right);
        pending.push_back(found->left);
        entries.push_back(std::move(*found));
    }
    return entries;
}

// Needs a successful open. The result points back to this file and must not outlive it; a broken
// chain shows up only when it is read.
std::unique_ptr<CompoundStream> CompoundFile::stream(const DirectoryEntry& entry)
{
    // With a cutoff of 4,096, a stream of 4,095 bytes is in mini sectors and one of 4,096 in
    // regular ones.
    if (entry.size < mini_cutoff_) {
        return std::make_unique<CompoundStream>(*this, entry.start, std::min(entry.size, mini_stream_->size()), true);
    }
    return std::make_unique<CompoundStream>(*this, entry.start, std::min(entry.size, source_.size()), false);
}

Result<DirectoryEntry> CompoundFile::entry(std::uint32_t id)
{
    std::uint8_t bytes[kEntryBytes];
    if (!directory_->read(std::uint64_t{id} * kEntryBytes, kEntryBytes, bytes)) {
        return fail("the compound file's directory is damaged");
    }
    DirectoryEntry found;
    // The stored length is in bytes and counts the terminator: "Workbook" has 18, giving 9 units,
    // and the loop stops at the zero after 8. The cap of 32 keeps a damaged length inside the
    // 64-byte name field.
    std::size_t length = std::min<std::size_t>(u16(bytes + 64) / 2, 32);
    for (std::size_t i = 0; i < length; ++i) {
        char16_t unit = u16(bytes + 2 * i);
        if (unit == 0) {
            break;
        }
        found.name.push_back(unit);
    }
    found.type = bytes[66];
    found.left = u32(bytes + 68);
    found.right = u32(bytes + 72);
    found.child = u32(bytes + 76);
    found.start = u32(bytes + 116);
    found.size = u64(bytes + 120);
    if (shift_ == 9) {
        found.size &= 0xFFFFFFFF; // version 3 files may leave garbage in the high half
    }
    return found;
}

// An end mark is returned like any other link; CompoundStream::seek tests for it.
std::optional<std::uint32_t> CompoundFile::next(std::uint32_t sector, bool mini)
{
    if (!mini) {
        return fat_entry(sector);
    }
    std::uint8_t bytes[4];
    if (!mini_fat_->read(std::uint64_t{sector} * 4, 4, bytes)) {
        return std::nullopt;
    }
    return u32(bytes);
}

bool CompoundFile::read_sector(std::uint32_t sector, bool mini, std::uint32_t within, std::size_t count,
                               std::uint8_t* out)
{
    if (mini) {
        return mini_stream_->read((std::uint64_t{sector} << mini_shift_) + within, count, out);
    }
    // The header takes the first sector's place, hence the + 1: with 512-byte sectors, sector 2
    // starts at byte 1,536.
    return source_.read(((std::uint64_t{sector} + 1) << shift_) + within, count, out);
}

std::optional<std::uint32_t> CompoundFile::fat_sector(std::uint64_t fat_index)
{
    std::size_t per_sector = (std::size_t{1} << shift_) / 4;
    // A file of this size needs no more table sectors than this, however its DIFAT chain loops.
    std::uint64_t table_sectors = ((source_.size() >> shift_) + 1) / per_sector + 1;
    if (fat_index >= table_sectors) {
        return std::nullopt;
    }
    while (fat_index >= difat_.size()) {
        // Each DIFAT sector lists the next allocation-table sectors and ends with the next DIFAT sector.
        if (next_difat_ > kMaxRegularSector || difat_sectors_read_ > table_sectors / (per_sector - 1)) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes(std::size_t{1} << shift_);
        if (!read_sector(next_difat_, false, 0, bytes.size(), bytes.data())) {
            return std::nullopt;
        }
        ++difat_sectors_read_;
        // With 512-byte sectors this takes 127 entries; the 128th is the link read below.
        for (std::size_t i = 0; i + 1 < per_sector; ++i) {
            difat_.push_back(u32(bytes.data() + 4 * i));
        }
        next_difat_ = u32(bytes.data() + 4 * (per_sector - 1));
    }
    return difat_[fat_index];
}

std::optional<std::uint32_t> CompoundFile::fat_entry(std::uint32_t sector)
{
    const std::uint8_t* table = fat_table(sector);
    if (table == nullptr) {
        return std::nullopt;
    }
    std::size_t slot = sector & ((std::size_t{1} << (shift_ - 2)) - 1);
    return u32(table + 4 * slot);
}

// Reads table sectors straight from the source, not through a CompoundStream, so a lookup never
// needs another lookup.
const std::uint8_t* CompoundFile::fat_table(std::uint32_t sector)
{
    auto table_sector = fat_sector(sector >> (shift_ - 2));
    if (!table_sector || *table_sector > kMaxRegularSector) {
        return nullptr;
    }
    CachedSector* cached = nullptr;
    for (auto& candidate : fat_cache_) {
        if (candidate.id == *table_sector) {
            cached = &candidate;
        }
    }
    if (cached == nullptr) {
        cached = &fat_cache_[fat_cache_next_];
        fat_cache_next_ = (fat_cache_next_ + 1) % fat_cache_.size();
        // Cleared before the read, so a failure cannot leave the old id on overwritten bytes.
        // kNoEntry never matches a lookup, as ids that high were refused above.
        cached->id = kNoEntry;
        if (!read_sector(*table_sector, false, 0, cached->bytes.size(), cached->bytes.data())) {
            return nullptr;
        }
        cached->id = *table_sector;
    }
    return cached->bytes.data();
}

} // namespace zenfold::processors::spreadsheet
