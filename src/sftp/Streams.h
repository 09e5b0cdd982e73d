#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <tzssh/InputStream.h>

#include "core/FileDescriptor.h"

namespace tzssh::detail {

/// A stream over bytes someone else keeps alive; the uploads of a byte buffer use it so that
/// the buffer is not copied.
class SpanInputStream : public InputStream {
public:
    SpanInputStream() = default;
    explicit SpanInputStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    long streamStatus() const override { return status_; }
    void open() override;
    bool hasBytesAvailable() const override;
    std::int64_t read(std::uint8_t* buffer, std::uint64_t maxLength) override;
    void close() override;
    bool setFileCurrentOffset(std::uint64_t offset) override;

protected:
    std::span<const std::uint8_t> bytes_;

private:
    std::size_t position_ = 0;
    long status_ = NotOpen;
};

/// A file stream over a descriptor opened for reading (by whoever had to open it with care),
/// already open; closing it closes the descriptor.
std::unique_ptr<InputStream> streamOverDescriptor(core::FileDescriptor fd);

}  // namespace tzssh::detail
