#pragma once

// A reader of OLE2 compound files (the container of .xls workbooks) that reads only what is asked for: the header,
// the directory entries of the root storage, and of a stream the sectors read plus the allocation-table sectors
// that lead to them. The allocation tables are never loaded whole, so opening a stream costs the same for a small
// workbook and for a large one.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace zenfold::processors::spreadsheet {

// Random-access bytes a compound file is read from.
class ByteSource
{
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // False when the range is not wholly inside the source or cannot be read.
    virtual bool read(std::uint64_t offset, std::size_t count, std::uint8_t* out) = 0;
};

// A regular file, read with pread through a small cache. The error is the system's description.
Result<std::unique_ptr<ByteSource>> open_file_source(const std::string& path);
// Bytes in memory, not copied: they must outlive the source.
std::unique_ptr<ByteSource> memory_source(std::string_view data);

class CompoundFile;

// A chain of sectors linked through an allocation table, read as one byte sequence. Reads walk the chain from the
// nearest position already known, so reading forwards costs one table lookup per sector.
class CompoundStream
{
public:
    CompoundStream(CompoundFile& file, std::uint32_t start, std::uint64_t size, bool mini);

    std::uint64_t size() const { return size_; }
    // False when the range lies past the stream's end or its chain is broken.
    bool read(std::uint64_t offset, std::size_t count, std::uint8_t* out);

private:
    bool seek(std::uint64_t index);

    CompoundFile* file_;
    std::uint64_t size_;
    bool mini_;
    std::uint64_t index_ = 0;                // the chain position the cursor is at
    std::uint32_t sector_;                   // and its sector
    std::vector<std::uint32_t> checkpoints_; // the sector at every kCheckpointEvery-th chain position reached
};

struct DirectoryEntry
{
    std::u16string name;
    std::uint8_t type = 0; // 1 storage, 2 stream, 5 root
    std::uint32_t start = 0;
    std::uint64_t size = 0;
    // The directory tree: siblings to the left and right, and the root of a storage's own children.
    std::uint32_t left = 0xFFFFFFFF;
    std::uint32_t right = 0xFFFFFFFF;
    std::uint32_t child = 0xFFFFFFFF;
};

class CompoundFile
{
public:
    explicit CompoundFile(ByteSource& source) : source_(source) {}
    CompoundFile(const CompoundFile&) = delete;
    CompoundFile& operator=(const CompoundFile&) = delete;

    // Reads and checks the header and the root entry. Errors: "not an OLE2 compound file" or a damage reason.
    Result<void> open();

    // The entries directly inside the root storage, in directory-tree order.
    Result<std::vector<DirectoryEntry>> root_entries();

    // A stream entry of this file; small streams live in the mini stream.
    std::unique_ptr<CompoundStream> stream(const DirectoryEntry& entry);

private:
    friend class CompoundStream;

    unsigned shift(bool mini) const { return mini ? mini_shift_ : shift_; }
    // The sector after `sector` in its chain, or none at the chain's end or a damaged table.
    std::optional<std::uint32_t> next(std::uint32_t sector, bool mini);
    bool read_sector(std::uint32_t sector, bool mini, std::uint32_t within, std::size_t count, std::uint8_t* out);
    std::optional<std::uint32_t> fat_entry(std::uint32_t sector);
    // The allocation-table sector that holds `sector`'s link, valid until the next table lookup.
    const std::uint8_t* fat_table(std::uint32_t sector);
    std::optional<std::uint32_t> fat_sector(std::uint64_t fat_index);
    Result<DirectoryEntry> entry(std::uint32_t id);

    ByteSource& source_;
    unsigned shift_ = 9;
    unsigned mini_shift_ = 6;
    std::uint32_t mini_cutoff_ = 4096;
    std::uint32_t first_directory_ = 0;
    std::uint32_t first_mini_fat_ = 0;
    // The allocation table's sector list: the header's part, then what the DIFAT chain gave so far.
    std::vector<std::uint32_t> difat_;
    std::uint32_t next_difat_ = 0;
    std::uint64_t difat_sectors_read_ = 0;
    // A few allocation-table sectors, reused in turn.
    struct CachedSector
    {
        std::uint32_t id = 0xFFFFFFFF;
        std::vector<std::uint8_t> bytes;
    };
    std::array<CachedSector, 4> fat_cache_;
    std::size_t fat_cache_next_ = 0;
    DirectoryEntry root_;
    std::unique_ptr<CompoundStream> directory_;
    std::unique_ptr<CompoundStream> mini_fat_;
    std::unique_ptr<CompoundStream> mini_stream_;
};

} // namespace zenfold::processors::spreadsheet
