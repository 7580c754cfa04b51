#include "convert_files.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <new>

#include "bitmap_header.hpp"
#include "command_line.hpp"
#include "file_failure.hpp"
#include "file_names.hpp"
#include "pipeline/convert.hpp"
#include "pipeline/masks.hpp"
#include "pixels/dither.hpp"
#include "progress.hpp"
#include "replace_file.hpp"
#include "system.hpp"

namespace bmconv {

using namespace mbm;
namespace {

void report(const FileFailure& failure) {
    print_message("BMCONV: " + failure.name + ": " + failure.what() + "\n");
}

// Runs step, which works on the file `name`: a failure that does not name a
// file yet is rethrown naming this one.
template <typename Step>
void on_file(const std::string& name, Step&& step) {
    try {
        step();
    } catch (const FileFailure&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw FileFailure(name, "not enough memory");
    } catch (const std::exception& e) {
        throw FileFailure(name, e.what());
    }
}

// A source file open for reading, as the format library reads it.
class SourceFile final : public ByteSource {
  public:
    SourceFile(const std::string& name, const std::string& path, Progress& progress)
        : name_(name), file_(system::open_for_reading(path)), progress_(progress) {}
    ~SourceFile() override { system::close_file(file_); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    std::uint64_t size() const override {
        std::uint64_t size = 0;
        on_file(name_, [&] { size = system::size_of(file_); });
        return size;
    }
    void read(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        on_file(name_, [&] { system::read_at(file_, offset, into); });
        progress_.read(into.size());
    }
    void read_pieces(std::uint64_t offset,
                     std::span<const std::span<std::uint8_t>> pieces) const override {
        on_file(name_, [&] { system::read_pieces_at(file_, offset, pieces); });
        for (std::span<std::uint8_t> piece : pieces) progress_.read(piece.size());
    }
    system::FileIdentity identity() const { return system::identity_of(file_); }

  private:
    std::string name_;
    system::FileHandle file_;
    Progress& progress_;
};

// A pending target's temporary, as the format library writes it.
class TargetSink final : public ByteSink {
  public:
    explicit TargetSink(const PendingFile& file) : file_(file) {}
    void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        on_file(file_.name, [&] { system::write_at(file_.temporary.file, offset, bytes); });
        system::start_write_through(file_.temporary, offset, bytes.size());
    }
    void write_pieces(std::uint64_t offset,
                      std::span<const std::span<const std::uint8_t>> pieces) override {
        on_file(file_.name, [&] { system::write_pieces_at(file_.temporary.file, offset, pieces); });
        std::uint64_t bytes = 0;
        for (std::span<const std::uint8_t> piece : pieces) bytes += piece.size();
        system::start_write_through(file_.temporary, offset, bytes);
    }
    void reserve(std::uint64_t bytes) override { system::set_aside(file_.temporary.file, bytes); }
    void end_at(std::uint64_t bytes) override {
        on_file(file_.name, [&] { system::set_size(file_.temporary.file, bytes); });
    }

  private:
    const PendingFile& file_;
};

// Which file a name stands for: the file itself when it exists, otherwise
// the folder that will hold it and the name in that folder, as the file
// system compares names.
struct FileId {
    system::FileIdentity identity;
    std::string entry;
    friend bool operator==(const FileId&, const FileId&) = default;
};

FileId id_of(const TargetFile& target) {
    if (target.exists) return {target.status.identity, ""};
    std::size_t folder_end = target.path.find_last_of(system::path_separators());
    return {target.status.identity, system::name_as_compared(target.path.substr(folder_end + 1))};
}

// The sources of one run, open, with what identifies each file.
struct OpenSources {
    std::vector<std::unique_ptr<SourceFile>> files;
    std::vector<FileId> ids;
};

// Opens a source and hands it to `check`, which reads its headers.
template <typename Check>
void open_checked(const std::string& name, OpenSources& open, Progress& progress, Check check) {
    on_file(name, [&] {
        auto file = std::make_unique<SourceFile>(name, source_path(name), progress);
        check(*file);
        open.ids.push_back({file->identity(), ""});
        open.files.push_back(std::move(file));
    });
}

// Looks at every target before anything is written: none may be a source
// or the same file as another target.
std::vector<TargetFile> examine_targets(const std::vector<std::string>& names,
                                        const std::vector<FileId>& source_ids) {
    std::vector<TargetFile> targets;
    std::vector<FileId> target_ids;
    for (const std::string& name : names) {
        on_file(name, [&] {
            TargetFile target = examine_target(name);
            FileId id = id_of(target);
            for (const FileId& source : source_ids)
                if (id == source) throw FileFailure(name, "is also a source file");
            for (std::size_t i = 0; i < targets.size(); ++i)
                if (id == target_ids[i])
                    throw FileFailure(name, "is the same file as " + targets[i].name);
            targets.push_back(target);
            target_ids.push_back(id);
        });
    }
    return targets;
}

// Writes target i through write(i, sink) into a temporary each, and puts
// them all in place over their targets once every one is complete. On any
// failure no temporary is left behind. Returns the exit status: 0, or
// status_interrupted_after_commit when a signal came while they were put in
// place.
int write_targets(const std::vector<TargetFile>& targets,
                  const std::function<void(std::size_t, ByteSink&)>& write) {
    std::vector<PendingFile> pending;
    pending.reserve(targets.size());  // the sinks keep references to them
    try {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            on_file(targets[i].name, [&] { pending.push_back(create_pending(targets[i])); });
            TargetSink sink(pending.back());
            write(i, sink);
            finish_pending(pending.back());
        }
        return commit_all(pending) ? status_interrupted_after_commit : 0;
    } catch (...) {
        for (PendingFile& file : pending) discard_pending(file);
        throw;
    }
}

MbmOptions mbm_options(const CommandLine& line) {
    MbmOptions options;
    options.compress = line.compress;
    if (line.mask != Mask::none) options.mask = mask_depth(line.mask == Mask::eight_bit);
    options.dither = line.dither;
    return options;
}

// The header that --header asks for: picture k comes from source file
// file_of[k].
std::string header_of(const CommandLine& line, const std::vector<std::size_t>& file_of) {
    std::vector<HeaderPicture> pictures;
    for (std::size_t k = 0; k < file_of.size(); ++k) {
        bool several = (k > 0 && file_of[k - 1] == file_of[k]) ||
                       (k + 1 < file_of.size() && file_of[k + 1] == file_of[k]);
        std::size_t frame =
            several && k > 0 && file_of[k - 1] == file_of[k] ? pictures.back().frame + 1 : several;
        pictures.push_back({line.bitmaps[file_of[k]].name, frame});
    }
    return bitmap_header(line.header, line.mbm, pictures, line.mask != Mask::none);
}

void write_text(const std::string& text, ByteSink& sink) {
    sink.write(0, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

int pack(const CommandLine& line, unsigned threads, unsigned heavy_threads, Progress& progress) {
    OpenSources open;
    // Every picture of every source file (the frames of an animation one
    // after another), the depth asked for it, and the file it is in.
    std::vector<PictureSource> sources;
    std::vector<std::optional<Depth>> depths;
    std::vector<std::size_t> file_of;
    int status = 0;
    // Every source is checked, so that one run reports every bad one.
    for (std::size_t n = 0; n < line.bitmaps.size(); ++n) {
        const BitmapName& bitmap = line.bitmaps[n];
        try {
            // A file read whole when it is opened (GIF) is decoded on as
            // many threads as heavy work.
            open_checked(bitmap.name, open, progress, [&](const SourceFile& file) {
                for (PictureSource& picture : open_pictures(file, heavy_threads)) {
                    sources.push_back(std::move(picture));
                    depths.push_back(bitmap.depth);
                    file_of.push_back(n);
                }
            });
        } catch (const FileFailure& e) {
            report(e);
            status = 1;
        }
    }
    if (status != 0) return status;
    try {
        // The header is a second target, put in place with the MBM file or
        // not at all.
        std::vector<std::string> names{line.mbm};
        if (!line.header.empty()) names.push_back(line.header);
        std::vector<TargetFile> targets = examine_targets(names, open.ids);
        return write_targets(targets, [&](std::size_t target, ByteSink& sink) {
            if (target == 1) return write_text(header_of(line, file_of), sink);
            MbmPlan plan;
            on_file(line.mbm, [&] {
                plan = plan_mbm(sources, depths, mbm_options(line));
                write_mbm_start(plan, sink);
            });
            // The sink names the target in its own failures. Dithering, and
            // the byte runs of bitmaps of 8 bits or fewer (the most runs for
            // their bytes), are work for the processors more than for the
            // disk, which may take more threads; more threads only slow down
            // the others, whose writing takes the time.
            for (std::size_t i = 0; i < plan.bitmaps.size(); ++i) {
                std::size_t from = source_of(plan, i);
                Depth depth = plan.bitmaps[i].depth;
                bool heavy = (line.dither && dithers(depth)) || (line.compress && depth.bits <= 8);
                // A compressed bitmap reads its source twice (see MbmOptions).
                progress.begin(i, plan.bitmaps.size(),
                               open.files[file_of[from]]->size() * (line.compress ? 2 : 1));
                on_file(line.bitmaps[file_of[from]].name, [&] {
                    write_mbm_bitmap(plan, i, sources[from], sink, heavy ? heavy_threads : threads);
                });
            }
            on_file(line.mbm, [&] { write_mbm_end(plan, sink); });
        });
    } catch (const FileFailure& e) {
        report(e);
        return 1;
    }
}

int unpack(const CommandLine& line, unsigned threads, Progress& progress) {
    OpenSources open;
    try {
        MbmSource source{};
        open_checked(line.mbm, open, progress, [&](const SourceFile& file) {
            source = {&file, read_mbm_info(file)};
        });
        bool pairs = line.mask != Mask::none;
        if (pairs) on_file(line.mbm, [&] { check_mask_pairs(source.info); });
        std::size_t count = bitmap_count(source) / (pairs ? 2 : 1);
        std::string what = pairs ? " picture" : " bitmap";
        if (line.bitmaps.size() > count)
            throw FileFailure(line.mbm, "holds " + std::to_string(count) + what +
                                            (count == 1 ? "" : "s") + ", not " +
                                            std::to_string(line.bitmaps.size()));
        std::vector<std::string> names;
        std::vector<std::optional<Depth>> depths;
        for (const BitmapName& bitmap : line.bitmaps) {
            names.push_back(bitmap.name);
            depths.push_back(bitmap.depth);
        }
        if (line.each) {
            names = numbered_names(line.bitmaps[0].name, count);
            depths.assign(count, line.bitmaps[0].depth);
        }
        std::vector<TargetFile> targets = examine_targets(names, open.ids);
        return write_targets(targets, [&](std::size_t i, ByteSink& sink) {
            const std::vector<MbmBitmap>& read = source.info.bitmaps;
            progress.begin(i, names.size(),
                           pairs ? read[2 * i].bytes + read[2 * i + 1].bytes : read[i].bytes);
            if (pairs && is_png_name(names[i])) {
                on_file(line.mbm,
                        [&] { write_png_with_mask(source, i, line.png_level, sink, threads); });
                return;
            }
            if (pairs) {
                on_file(line.mbm, [&] { write_bmp_with_mask(source, i, sink); });
                return;
            }
            std::optional<Depth> depth = depths[i];
            if (is_png_name(names[i])) {
                PngPlan plan;
                on_file(names[i], [&] { plan = plan_png(source, i, depth, line.png_level); });
                on_file(line.mbm, [&] { write_png(source, plan, sink, threads); });
                return;
            }
            BmpPlan plan;
            on_file(names[i], [&] { plan = plan_bmp(source, i, depth); });
            on_file(line.mbm, [&] { write_bmp(source, plan, sink, threads); });
        });
    } catch (const FileFailure& e) {
        report(e);
        return 1;
    }
}

const char* kind_name(ColourKind kind) {
    switch (kind) {
        case ColourKind::grey:
            return "greyscale";
        case ColourKind::colour:
            return "colour";
        case ColourKind::colour_alpha:
            return "colour with alpha";
    }
    return "";
}

// Dots per inch of a side of `pixels` in `twips`, rounded.
std::string dpi_of(std::uint32_t pixels, std::uint32_t twips) {
    return std::to_string(round_div(std::uint64_t{pixels} * 1440, twips));
}

// A bitmap's line of the listing:
// "N: W x H pixels, B-bit KIND, COMPRESSION, S bytes, TW x TH twips (X x Y dpi)",
// and ", the mask of bitmap M" for a mask.
std::string listing_line(const MbmBitmap& b, bool is_mask) {
    std::string line = std::to_string(b.index + 1) + ": " + std::to_string(b.width) + " x " +
                       std::to_string(b.height) + " pixels, " + std::to_string(b.depth.bits) +
                       "-bit " + kind_name(b.depth.kind) + ", " +
                       (b.compression == 0 ? "uncompressed" : "compressed") + ", " +
                       std::to_string(b.bytes) + " bytes, " + std::to_string(b.width_twips) +
                       " x " + std::to_string(b.height_twips) + " twips";
    if (b.width_twips == 0 || b.height_twips == 0)
        line += " (no resolution)";
    else
        line += " (" + dpi_of(b.width, b.width_twips) + " x " + dpi_of(b.height, b.height_twips) +
                " dpi)";
    if (is_mask) line += ", the mask of bitmap " + std::to_string(b.index);
    return line + "\n";
}

}  // namespace

int list_bitmaps(const CommandLine& line, std::string& listing) {
    int status = 0;
    bool named = line.listed.size() > 1;
    for (const std::string& name : line.listed) {
        std::string lines;
        try {
            OpenSources open;
            Progress quiet(false);
            open_checked(name, open, quiet, [&](const SourceFile& file) {
                MbmSource source{&file, read_mbm_info(file)};
                bool masks = holds_masks(source.info);
                for (std::size_t i = 0; i < bitmap_count(source); ++i) {
                    const MbmBitmap& b = source.info.bitmaps[i];
                    if (!can_read_in_bands(b)) read_rows(source, i, [](std::uint32_t, auto) {});
                    lines += listing_line(b, masks && i % 2 == 1);
                }
            });
        } catch (const FileFailure& e) {
            report(e);
            status = 1;
            continue;
        }
        // As ls does: with several files, each listing is led by its name,
        // and a blank line stands between two.
        if (named) listing += (listing.empty() ? "" : "\n") + name + ":\n";
        listing += lines;
    }
    return status;
}

int convert_files(const CommandLine& line, unsigned threads, unsigned heavy_threads,
                  bool show_progress) {
    Progress progress(show_progress);
    return line.action == Action::unpack ? unpack(line, threads, progress)
                                         : pack(line, threads, heavy_threads, progress);
}

}  // namespace bmconv
