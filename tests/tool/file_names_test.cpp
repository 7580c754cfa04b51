// Finding files without regard to case, in a real scratch folder.
#include "file_names.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_failure.hpp"
#include "helpers.hpp"

namespace {

using bmconv::Lookup;
using tool_test::ScratchFolder;
using tool_test::write_file;

// Builds a small folder tree and checks what the lookups answer for names spelled in another case.
// SetUp runs before each test, so entries that one test adds never reach another. find_file
// reports found, missing or ambiguous, while source_path and target_path turn the same search into
// a path or a FileFailure. The tree needs a file system that keeps case apart: on one that does
// not, the pairs written below would fall together into one file.
struct CaseFolder : ::testing::Test {
    ScratchFolder folder;
    void SetUp() override {
        mkdir((folder / "Pics").c_str(), 0777);
        mkdir((folder / "Pics/Old").c_str(), 0777);
        write_file(folder / "Pics/Old/Sunset.bmp", "x");
        write_file(folder / "pic.bmp", "x");
        // For the first pair a name can match exactly. For the twin pair the tests ask for
        // TWIN.BMP, which matches both files and is neither.
        write_file(folder / "exact.bmp", "x");
        write_file(folder / "EXACT.BMP", "x");
        write_file(folder / "twin.bmp", "x");
        write_file(folder / "Twin.bmp", "x");
        write_file(folder / "\xC3\xA9t\xC3\xA9.bmp", "x");  // "été" in UTF-8
    }
};

TEST_F(CaseFolder, FindsNamesComponentByComponent) {
    // Each pair holds the name asked for and the path expected. The parts "." and ".." stay in the
    // result as written; only the names between them take their spelling from the disk.
    const std::pair<std::string, std::string> cases[] = {
        {"PIC.BMP", "pic.bmp"},
        {"pic.bmp", "pic.bmp"},
        {"PICS/OLD/SUNSET.BMP", "Pics/Old/Sunset.bmp"},
        {"pics/./old/../OLD/sunset.BMP", "Pics/./Old/../Old/Sunset.bmp"},
        // Written exactly, a name is taken as it is, whatever else exists.
        {"exact.bmp", "exact.bmp"},
        {"EXACT.BMP", "EXACT.BMP"},
        // Bytes above 0x7F are compared as they are: only a-z fold.
        {"\xC3\xA9T\xC3\xA9.BMP", "\xC3\xA9t\xC3\xA9.bmp"},
    };
    for (const auto& [name, on_disk] : cases) {
        SCOPED_TRACE(name);
        Lookup found = bmconv::find_file(folder / name);
        EXPECT_EQ(found.result, Lookup::Result::found);
        EXPECT_EQ(found.path, folder / on_disk);
        EXPECT_EQ(bmconv::source_path(folder / name), folder / on_disk);
        EXPECT_TRUE(bmconv::exists_in_any_case(folder / name));
    }
    // É is C3 89 and é is C3 A9, so the first name differs in bytes that do not fold. The second
    // fails at a folder in the middle, and the last two are mere beginnings of pic.bmp.
    for (const char* missing : {"\xC3\x89T\xC3\x89.BMP", "PICS/NEW/SUNSET.BMP", "PIC.BM", "PIC"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(bmconv::find_file(folder / missing).result, Lookup::Result::missing);
        EXPECT_FALSE(bmconv::exists_in_any_case(folder / missing));
        EXPECT_THROW(bmconv::source_path(folder / missing), bmconv::FileFailure);
    }
}

TEST_F(CaseFolder, NamesThatDifferOnlyInCaseAreAnError) {
    Lookup found = bmconv::find_file(folder / "TWIN.BMP");
    EXPECT_EQ(found.result, Lookup::Result::ambiguous);
    EXPECT_TRUE(bmconv::exists_in_any_case(folder / "TWIN.BMP"));
    for (auto read : {bmconv::source_path, bmconv::target_path}) {
        try {
            read(folder / "TWIN.BMP");
            ADD_FAILURE() << "no error";
        } catch (const bmconv::FileFailure& e) {
            std::string message = e.what();
            // The error carries the name as it was asked for, and its message lists both
            // candidates.
            EXPECT_EQ(e.name, folder / "TWIN.BMP");
            EXPECT_NE(message.find(folder / "twin.bmp"), std::string::npos) << message;
            EXPECT_NE(message.find(folder / "Twin.bmp"), std::string::npos) << message;
        }
    }
    // Now the folder part is ambiguous: "twin" matches Twin and TWIN but neither exactly, so a new
    // file has no single folder to go to.
    mkdir((folder / "Twin").c_str(), 0777);
    mkdir((folder / "TWIN").c_str(), 0777);
    EXPECT_THROW(bmconv::target_path(folder / "twin/NEW.BMP"), bmconv::FileFailure);
}

TEST_F(CaseFolder, KeptListingsGiveTheSameAnswersFromOneReadingOfEachFolder) {
    // No call below is handed this object; it takes effect by being alive, so it must stay in
    // scope to the end of the test.
    bmconv::FolderListings listings;
    const std::pair<std::string, std::string> found[] = {
        {"PIC.BMP", "pic.bmp"},
        {"PICS/OLD/SUNSET.BMP", "Pics/Old/Sunset.bmp"},
        {"\xC3\xA9T\xC3\xA9.BMP", "\xC3\xA9t\xC3\xA9.bmp"},
    };
    for (const auto& [name, on_disk] : found) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bmconv::source_path(folder / name), folder / on_disk);
    }
    EXPECT_EQ(bmconv::find_file(folder / "TWIN.BMP").result, Lookup::Result::ambiguous);
    EXPECT_EQ(bmconv::find_file(folder / "PICS/NEW.BMP").result, Lookup::Result::missing);
    EXPECT_EQ(bmconv::target_path(folder / "PICS/NEW.BMP"), folder / "Pics/NEW.BMP");
    // The folder was read once, before this entry came.
    write_file(folder / "late.bmp", "x");
    // Asked for in another case on purpose: LATE.BMP is not on the disk, so only a fresh listing
    // could lead to late.bmp.
    EXPECT_EQ(bmconv::find_file(folder / "LATE.BMP").result, Lookup::Result::missing);
}

TEST_F(CaseFolder, TargetsKeepTheirNameOnDiskOrAreCreatedAsWritten) {
    const std::pair<std::string, std::string> cases[] = {
        {"PIC.BMP", "pic.bmp"},  // replaced under its own name
        {"PICS/OLD/SUNSET.BMP", "Pics/Old/Sunset.bmp"},
        {"PICS/OLD/NEW.BMP", "Pics/Old/NEW.BMP"},  // new: as written, in the folder found
        {"New.Bmp", "New.Bmp"},
        {"NOWHERE/NEW.BMP", "NOWHERE/NEW.BMP"},  // no such folder: left as written
    };
    for (const auto& [name, on_disk] : cases) {
        SCOPED_TRACE(name);
        // Unlike source_path, target_path does not treat a missing file as an error.
        EXPECT_EQ(bmconv::target_path(folder / name), folder / on_disk);
    }
}

}  // namespace
