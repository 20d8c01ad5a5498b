// Writes zip archives byte by byte, so that tests can make the archives no
// ordinary tool would: foreign methods, lying sizes, mixed name flags.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalis::test {

// One archive entry, with the header fields a test may set to odd values. The defaults give a
// deflated entry made on MS-DOS with no external attributes.
struct ZipEntry {
    std::string name;            // bytes as stored
    std::string data;            // the entry's content
    std::uint16_t method = 8;    // 0 stored, 8 deflate; others store `data` as is
    std::uint16_t flags = 0;     // general-purpose bits (bit 11: UTF-8 name)
    std::uint16_t madeBy = 20;   // high byte: 0 MS-DOS, 3 Unix
    std::uint32_t externalAttributes = 0;
    std::optional<std::uint64_t> declaredSize;  // replaces the real size in the headers
};

// Marks the entry as made on Unix (high byte 3, version 20). The file mode goes in the upper 16
// bits of the external attributes, where Unix zip tools keep it. For example, 0100755 becomes
// 0x81ED0000.
inline ZipEntry unixEntry(std::string name, std::string data, std::uint32_t mode) {
    ZipEntry entry{std::move(name), std::move(data)};
    entry.madeBy = (3 << 8) | 20;
    entry.externalAttributes = mode << 16;
    return entry;
}

// Compresses in one deflate call into a buffer sized by deflateBound, so Z_FINISH can finish in a
// single pass. The negative window bits give a raw stream with no zlib wrapper, the form zip
// entries store. The level is 6.
inline std::string rawDeflate(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    // The buffer is trimmed to total_out and the stream released before the status is checked, so
    // a throw leaves no zlib state behind.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// Streams entries out one at a time; the central directory follows finish().
class ZipWriter {
public:
    // out_ is held by reference, so the stream must outlive the writer.
    explicit ZipWriter(std::ostream& out) : out_(out) {}

    // Writes the local header and payload at once, and appends the matching central record to
    // central_. Entries land in call order, each at the running byte count. The CRC is always over
    // the uncompressed data, and the compressed size is the payload's real length. The
    // uncompressed size is declaredSize when set, which lets tests make sizes lie without changing
    // the data.
    void add(const ZipEntry& entry) {
        const std::string payload = entry.method == 8 ? rawDeflate(entry.data) : entry.data;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        // The header field is 32 bits wide, so only the low 32 bits of declaredSize are kept.
        const auto size = static_cast<std::uint32_t>(entry.declaredSize.value_or(entry.data.size()));
        const std::uint32_t offset = written_;
        std::string local;
        put32(local, 0x04034b50);
        put16(local, 20);
        put16(local, entry.flags);
        put16(local, entry.method);
        put16(local, 0);       // time
        put16(local, 0x0021);  // 1980-01-01
        put32(local, crc);
        put32(local, static_cast<std::uint32_t>(payload.size()));
        put32(local, size);
        put16(local, static_cast<std::uint16_t>(entry.name.size()));
        put16(local, 0);
        local += entry.name;
        write(local);
        write(payload);

        // The central record repeats the local fields, and adds made-by, the external attributes
        // and the local header's offset.
        put32(central_, 0x02014b50);
        put16(central_, entry.madeBy);
        put16(central_, 20);
        put16(central_, entry.flags);
        put16(central_, entry.method);
        put16(central_, 0);
        put16(central_, 0x0021);
        put32(central_, crc);
        put32(central_, static_cast<std::uint32_t>(payload.size()));
        put32(central_, size);
        put16(central_, static_cast<std::uint16_t>(entry.name.size()));
        put16(central_, 0);  // extra
        put16(central_, 0);  // comment
        put16(central_, 0);  // disk
        put16(central_, 0);  // internal attributes
        put32(central_, entry.externalAttributes);
        put32(central_, offset);
        central_ += entry.name;
        ++count_;
    }

    // The end record gives disk 0, the entry count twice (this disk and in total), the directory's
    // size and its offset. That offset is the byte count written before the directory.
    void finish() {
        const std::uint32_t offset = written_;
        std::string end;
        put32(end, 0x06054b50);
        put16(end, 0);
        put16(end, 0);
        put16(end, count_);
        put16(end, count_);
        put32(end, static_cast<std::uint32_t>(central_.size()));
        put32(end, offset);
        put16(end, 0);
        write(central_);
        write(end);
    }

private:
    // Little-endian, as zip fields are: 0x0021 goes out as 0x21 then 0x00.
    static void put16(std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    }
    static void put32(std::string& s, std::uint32_t v) {
        put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
        put16(s, static_cast<std::uint16_t>(v >> 16));
    }
    // written_ supplies the offsets that add and finish record, so every byte of the archive must
    // pass through here.
    void write(const std::string& bytes) {
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        written_ += static_cast<std::uint32_t>(bytes.size());
    }

    std::ostream& out_;
    std::string central_;
    std::uint32_t written_ = 0;
    // Matches the 16-bit count fields of the end record, so at most 65535 entries can be listed.
    std::uint16_t count_ = 0;
};

// Builds an in-memory archive: adds the entries in order, writes the directory, and returns the
// bytes.
inline std::string buildZip(const std::vector<ZipEntry>& entries) {
    std::ostringstream out;
    ZipWriter writer(out);
    for (const ZipEntry& entry : entries) writer.add(entry);
    writer.finish();
    return out.str();
}

}  // namespace korvalis::test
