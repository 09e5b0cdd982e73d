#pragma once

// What the two tree transfers share: which failures stop a whole tree, the one progress over
// all its files, and the folders being filled, finished once what they hold is done.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tzssh/ErrorInfo.h>
#include <tzssh/TzSFTP.h>
#include <tzssh/TzSFTPTree.h>

#include "sftptree/Walk.h"

namespace tzssh::tree {

/// True when a failure ends the whole transfer (the connection, a stop, the local disk),
/// false when only its entry is left out (the server refused it, one local file).
bool stopsTheTree(const ErrorInfo& failure);

/// One progress over every file of a tree.
class TreeProgress {
public:
    TreeProgress(const ProgressTotalCallback& callback, std::uint64_t total) : callback_(callback), total_(total) {}
    /// The running file has moved `inFile` bytes: tells the callback; false when it stops.
    bool report(std::uint64_t inFile) {
        if (callback_ && !callback_(done_ + inFile, total_)) {
            stopped_ = true;
            return false;
        }
        return true;
    }
    /// The running file is done, with `bytes`.
    void fileDone(std::uint64_t bytes) { done_ += bytes; }
    bool stopped() const { return stopped_; }

private:
    const ProgressTotalCallback& callback_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool stopped_ = false;
};

/// The bytes of every regular file of the walk.
std::uint64_t totalBytes(const Walk& walk);

/// The folders from the root down to the one being filled. `Folder` is the side's own record
/// of a folder; `finish` gives a folder its mode and times once all it holds is done (the
/// deepest first), so that a folder made read-only is made so after its contents.
template <class Folder>
class FolderStack {
public:
    explicit FolderStack(std::function<void(Folder&)> finish) : finish_(std::move(finish)) {}
    ~FolderStack() { unwindTo(0); }
    FolderStack(const FolderStack&) = delete;
    FolderStack& operator=(const FolderStack&) = delete;

    /// Finishes every folder deeper than `depth` levels below the root (0: all of them).
    void unwindTo(std::size_t depth) {
        while (folders_.size() > depth) {
            finish_(folders_.back());
            folders_.pop_back();
        }
    }
    void push(Folder folder) { folders_.push_back(std::move(folder)); }
    Folder& top() { return folders_.back(); }
    std::size_t size() const { return folders_.size(); }

private:
    std::function<void(Folder&)> finish_;
    std::vector<Folder> folders_;
};

/// Skips entries below a folder that could not be made or opened: its own entry says why.
class SkippedSubtree {
public:
    /// True when the entry lies below the folder skipped last.
    bool covers(const Entry& entry) {
        if (depth_ && entry.depth > *depth_) return true;
        depth_.reset();
        return false;
    }
    void skip(const Entry& folder) { depth_ = folder.depth; }

private:
    std::optional<int> depth_;
};

}  // namespace tzssh::tree
