#include "bmconv/convert_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "bmconv/file_names.hpp"
#include "bmconv/replace_file.hpp"

namespace bmconv {
namespace {

void report(const std::string& message) { std::fprintf(stderr, "BMCONV: %s\n", message.c_str()); }

// Which file a name stands for: the file itself when it exists, otherwise
// the folder that will hold it and the name in that folder.
struct FileId {
    dev_t device;
    ino_t inode;
    std::string entry;
    friend bool operator==(const FileId&, const FileId&) = default;
};

FileId id_of(const TargetFile& target) {
    if (target.exists) return {target.device, target.inode, ""};
    return {target.device, target.inode, target.path.substr(target.path.rfind('/') + 1)};
}

struct OpenedFile {
    int fd;
    FileId id;
};

OpenedFile open_source(const std::string& name) {
    std::string path = source_path(name);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(name + ": " + std::strerror(errno));
    struct stat st;
    int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error != 0) {
        close(fd);
        throw Error(name + ": " + std::strerror(error));
    }
    return {fd, {st.st_dev, st.st_ino, ""}};
}

// Opens a source and reads its headers with `read` (open_bmp or open_mbm).
template <typename Source>
Source open_checked(const std::string& name, std::vector<FileId>& ids,
                    Source (*read)(int, std::string)) {
    OpenedFile file = open_source(name);
    try {
        Source source = read(file.fd, name);
        ids.push_back(file.id);
        return source;
    } catch (...) {
        close(file.fd);
        throw;
    }
}

// Looks at every target before anything is written: none may be a source
// or the same file as another target.
std::vector<TargetFile> examine_targets(const std::vector<std::string>& names,
                                        const std::vector<FileId>& source_ids) {
    std::vector<TargetFile> targets;
    std::vector<FileId> target_ids;
    for (const std::string& name : names) {
        TargetFile target = examine_target(name);
        FileId id = id_of(target);
        for (const FileId& source : source_ids)
            if (id == source) throw Error(name + ": is also a source file");
        for (std::size_t i = 0; i < targets.size(); ++i)
            if (id == target_ids[i]) throw Error(name + ": is the same file as " + targets[i].name);
        targets.push_back(target);
        target_ids.push_back(id);
    }
    return targets;
}

// Writes target i through write(i, ...) into a temporary each, and renames
// them all over their targets once every one is complete. On any failure no
// temporary is left behind.
void write_targets(const std::vector<TargetFile>& targets,
                   const std::function<void(std::size_t, const Target&)>& write) {
    std::vector<PendingFile> pending;
    std::size_t committed = 0;
    try {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            pending.push_back(create_pending(targets[i]));
            write(i, Target{pending.back().fd, targets[i].name});
            finish_pending(pending.back());
        }
        for (; committed < pending.size(); ++committed) commit_pending(pending[committed]);
    } catch (...) {
        for (std::size_t i = committed; i < pending.size(); ++i) discard_pending(pending[i]);
        throw;
    }
}

void close_all(const auto& sources) {
    for (const auto& source : sources) close(source.fd);
}

int pack(const CommandLine& line) {
    std::vector<BmpSource> sources;
    std::vector<std::optional<Depth>> depths;
    std::vector<FileId> ids;
    int status = 0;
    // Every source is checked, so that one run reports every bad one.
    for (const BitmapName& bitmap : line.bitmaps) {
        try {
            sources.push_back(open_checked(bitmap.name, ids, open_bmp));
            depths.push_back(bitmap.depth);
        } catch (const Error& e) {
            report(e.what());
            status = 1;
        }
    }
    if (status == 0) {
        try {
            std::vector<TargetFile> targets = examine_targets({line.mbm}, ids);
            write_targets(targets, [&](std::size_t, const Target& target) {
                write_mbm(sources, depths, target);
            });
        } catch (const Error& e) {
            report(e.what());
            status = 1;
        }
    }
    close_all(sources);
    return status;
}

int unpack(const CommandLine& line) {
    std::vector<FileId> ids;
    std::vector<MbmSource> sources;
    try {
        sources.push_back(open_checked(line.mbm, ids, open_mbm));
        const MbmSource& source = sources.front();
        std::size_t count = bitmap_count(source);
        if (line.bitmaps.size() > count)
            throw Error(line.mbm + ": holds " + std::to_string(count) + " bitmap" +
                        (count == 1 ? "" : "s") + ", not " + std::to_string(line.bitmaps.size()));
        std::vector<std::string> names;
        for (const BitmapName& bitmap : line.bitmaps) names.push_back(bitmap.name);
        std::vector<TargetFile> targets = examine_targets(names, ids);
        write_targets(targets, [&](std::size_t i, const Target& target) {
            write_bmp(source, i, line.bitmaps[i].depth, target);
        });
    } catch (const Error& e) {
        report(e.what());
        close_all(sources);
        return 1;
    }
    close_all(sources);
    return 0;
}

}  // namespace

int convert_files(const CommandLine& line) {
    prepare_signals();
    return line.action == Action::unpack ? unpack(line) : pack(line);
}

}  // namespace bmconv
