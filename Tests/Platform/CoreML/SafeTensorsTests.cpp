/*
 * Tests writing, opening and reading of safetensors files, and above all how damaged ones are
 * refused. Valid files come from writeSafeTensors, while broken ones are put together byte by byte
 * from a length prefix, header text and filler data. An error must name the file and carry a
 * cause: model for a fault of the file, system for a shortage of resources. The last test produces
 * such shortages for real, one of them in a child process.
 */
#include "Platform/CoreML/MLModelError.h"
#include "Platform/CoreML/SafeTensors.h"

#include "Support/NoFreeDescriptors.h"
#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The format starts with the header length as eight bytes, lowest first: 16 becomes 0x10 followed
// by seven zero bytes.
std::string lengthPrefix(std::uint64_t n) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return bytes;
}

// A weights file from its header text and data bytes, with the stated header length overridable.
std::string rawFile(const std::string& header, std::size_t dataBytes, std::optional<std::uint64_t> length = {}) {
    // Giving a length that differs from the header's real size lets a test make the prefix lie
    // while the rest stays intact.
    return lengthPrefix(length.value_or(header.size())) + header + std::string(dataBytes, '\x01');
}

// "b.half" is written before "a.float", so finding it first shows that tensors keep file order and
// are not sorted by name.
TEST(SafeTensors, WrittenFileReadsBackInFileOrder) {
    TempFolder folder;
    const auto path = folder.path() / "weights.safetensors";
    writeSafeTensors(path,
                     {safeTensorF16("b.half", {2, 2}, {0.5f, -2.0f, 65504.0f, -10000.0f}),
                      safeTensorF32("a.float", {3}, {1.5f, 0.0f, -1.0f}),
                      safeTensorF32("empty", {0, 4}, {})},
                     {{"format", "pt"}});
    const auto file = SafeTensorsFile::open(path);
    ASSERT_EQ(file->tensors().size(), 3u);
    EXPECT_EQ(file->tensors()[0].name, "b.half");
    // The data section starts on a 64-byte boundary, whatever the header's length.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(file->tensors()[0].data) % 64, 0u);
    EXPECT_EQ(file->metadata().at("format"), "pt");
    EXPECT_EQ(file->tensor("b.half", {2, 2}).toFloatVector(), (std::vector<float>{0.5f, -2.0f, 65504.0f, -10000.0f}));
    EXPECT_EQ(file->tensor("a.float").toFloatVector(), (std::vector<float>{1.5f, 0.0f, -1.0f}));
    EXPECT_EQ(file->tensor("empty").count, 0u);
    // find() answers null for an unknown name, while tensor() throws, as checked at the end.
    EXPECT_EQ(file->find("missing"), nullptr);
    try {
        // The stored shape is {3}. {1, 3} has the same number of values and is still refused, so a
        // caller that states a shape gets exactly that one.
        file->tensor("a.float", {1, 3});
        FAIL();
    } catch (const MLModelError& error) {
        EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("expected [1, 3]"), std::string::npos);
    }
    EXPECT_THROW(file->tensor("missing"), MLModelError);
}

// A released tensor's pages leave memory, and reading it again gives the same values from the file,
// as it does once they are brought in again.
TEST(SafeTensors, ReleasedTensorsReadBackUnchanged) {
    TempFolder folder;
    const auto path = folder.path() / "weights.safetensors";
    // The big tensor takes 160,000 bytes and spans many pages, while the small one's 12 bytes can
    // share a page with other data. Releasing either must leave both readable.
    std::vector<float> big(40000), small{1.0f, 2.0f, 3.0f};
    // Multiples of 0.25 up to 249.75 are exact in float, so equality is a fair test.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i % 1000) * 0.25f;
    writeSafeTensors(path, {safeTensorF32("small", {3}, small), safeTensorF32("big", {200, 200}, big)});
    const auto file = SafeTensorsFile::open(path);
    for (const auto& tensor : file->tensors()) {
        // toFloatVector() copies the values out, so this reference does not depend on the pages
        // about to be released.
        const auto before = tensor.toFloatVector();
        file->release(tensor);
        EXPECT_EQ(tensor.toFloatVector(), before) << tensor.name;
        // Released again because the comparison above has read the pages back in; bringIn() then
        // starts from a released tensor.
        file->release(tensor);
        file->bringIn(tensor);
        EXPECT_EQ(tensor.toFloatVector(), before) << tensor.name;
    }
    EXPECT_EQ(file->tensor("big").toFloatVector(), big);
    EXPECT_EQ(file->tensor("small").toFloatVector(), small);
}

TEST(SafeTensors, CorruptFilesAreRejectedNamingTheFile) {
    // A valid header for one tensor of 2 x 2 four-byte floats, hence 16 data bytes. Several cases
    // spoil just its stated length or the amount of data after it.
    const std::string good = R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})";
    struct Case {
        const char* label;
        std::string bytes;
        const char* problem;
    };
    // Sizes and offsets come from the file, so they are tried at the edges of 64-bit arithmetic. A
    // shape of 2^32 by 2^32 has a product that wraps to 0, and an offset of 2^64 - 1 wraps as soon
    // as something is added. Both must be refused and not wrapped into range. The three-byte case
    // passes its length to std::string, since the zero bytes in it would otherwise end the text
    // after one character.
    const Case cases[] = {
        {"empty file", "", "shorter than"},
        {"truncated length", std::string("\x10\x00\x00", 3), "shorter than"},
        {"header past the end", rawFile(good, 16, good.size() + 17), "runs past the end"},
        {"header cut short", rawFile(good, 0).substr(0, 8 + good.size() - 5), "runs past the end"},
        {"huge header length", rawFile(good, 16, 0xffffffffffffff00ull), "implausible"},
        {"header not JSON", rawFile(R"({"t":{"dtype":)", 16), "not valid JSON"},
        {"header not UTF-8", rawFile("{\"t\xff\":1}", 0), "not valid JSON"},
        {"header a list", rawFile("[1,2]", 0), "not a JSON object"},
        {"entry not an object", rawFile(R"({"t":3})", 0), "is not an object"},
        {"no dtype", rawFile(R"({"t":{"shape":[1],"data_offsets":[0,4]}})", 4), "has no dtype"},
        {"bad dtype", rawFile(R"({"t":{"dtype":"F17","shape":[1],"data_offsets":[0,4]}})", 4), "unknown dtype"},
        {"no shape", rawFile(R"({"t":{"dtype":"F32","data_offsets":[0,4]}})", 4), "no shape"},
        {"negative dimension", rawFile(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
         "not a size"},
        {"fractional dimension", rawFile(R"({"t":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}})", 4),
         "not a size"},
        {"shape overflowing", rawFile(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", 4),
         "larger than the file"},
        {"three offsets", rawFile(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", 8), "data_offsets"},
        {"negative offset", rawFile(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})", 4), "not a size"},
        {"offsets outside the file", rawFile(good, 8), "outside the file"},
        {"offset near 2^64", rawFile(R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[18446744073709551615,18446744073709551615]}})", 4),
         "outside the file"},
        {"end before begin", rawFile(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", 8), "ends before"},
        {"size not shape x dtype", rawFile(R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,12]}})", 16),
         "needs 16"},
        {"overlapping tensors",
         rawFile(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", 12),
         "overlap"},
        {"metadata not strings", rawFile(R"({"__metadata__":{"n":1}})", 0), "not a string"},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        const auto path = folder.write(std::string(c.label) + ".safetensors", c.bytes);
        try {
            SafeTensorsFile::open(path);
            ADD_FAILURE() << c.label << " was accepted";
        } catch (const MLModelError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.problem), std::string::npos) << c.label << ": " << message;
            EXPECT_NE(message.find(path.string()), std::string::npos) << c.label << ": " << message;
            // A damaged file is the model's fault, not the system's, so trying again would not
            // help.
            EXPECT_EQ(error.cause(), MLModelError::Cause::model) << c.label;
        }
    }
    EXPECT_THROW(SafeTensorsFile::open(folder.path()), MLModelError);  // a folder
    EXPECT_THROW(SafeTensorsFile::open(folder.path() / "none.safetensors"), MLModelError);
}

// Cuts a valid file at each length from 0 to one byte short of whole. Even the last cut must fail,
// because the second tensor's data then ends outside the file.
TEST(SafeTensors, EveryTruncationOfAValidFileFailsCleanly) {
    TempFolder folder;
    const auto whole = folder.path() / "whole.safetensors";
    writeSafeTensors(whole, {safeTensorF16("x", {3}, {1, 2, 3}), safeTensorF32("y", {2}, {4, 5})});
    const std::string bytes = readFile(whole);
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        const auto path = folder.write("cut.safetensors", bytes.substr(0, size));
        EXPECT_THROW(SafeTensorsFile::open(path), MLModelError) << size;
    }
    // The uncut file opens, so the failures above come from the cutting alone.
    EXPECT_NO_THROW(SafeTensorsFile::open(whole));
}
}  // namespace

// Running out of open files or of address space says nothing of the file: the error says the system
// failed, so a caller keeps the file and tries again later. A missing file is the model's own failure.
TEST(SafeTensors, AFailureOfTheSystemIsToldApartFromABadFile) {
    using Cause = MLModelError::Cause;
    TempFolder folder;
    const auto path = folder.path() / "w.safetensors";
    writeSafeTensors(path, {safeTensorF32("x", {2}, {1, 2})});
    // Turns the outcome of opening into a value: the cause of the error, or nullopt if the file
    // opened.
    const auto failureOpening = [](const std::filesystem::path& p) -> std::optional<Cause> {
        try {
            SafeTensorsFile::open(p);
            return std::nullopt;
        } catch (const MLModelError& error) {
            return error.cause();
        }
    };
    EXPECT_EQ(failureOpening(folder.path() / "none.safetensors"), Cause::model);
    {
        // Holds the descriptors for this block only; leaving it frees them, which the next
        // expectation relies on.
        NoFreeDescriptors none;
        EXPECT_EQ(failureOpening(path), Cause::system);
    }
    EXPECT_EQ(failureOpening(path), std::nullopt) << "it opens once descriptors are free again";

    // A file larger than the address space left, mapped in a child under a lowered RLIMIT_AS.
    const auto large = folder.path() / "large.safetensors";
    std::filesystem::copy_file(path, large);
    // Made 2 GiB long so that it cannot fit into the 256 MiB of address space the child is left
    // with; being sparse, it takes hardly any disk space.
    std::filesystem::resize_file(large, std::uintmax_t(2) << 30);  // sparse
    // The limit applies to a whole process, so lowering it in a child leaves the test program
    // untouched. An expectation failing in the child would not reach the parent's results, which
    // is why the child reports through its exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        // The first number in statm is the size of the process's address space in pages.
        std::ifstream("/proc/self/statm") >> pages;
        // What the child already uses, plus 256 MiB, so that ordinary allocations still succeed
        // and the large mapping does not.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
        const rlimit lowered{limit, limit};
        // _exit ends the child at once, without running the exit handlers it inherited from the
        // test program.
        if (::setrlimit(RLIMIT_AS, &lowered) != 0) ::_exit(10);
        const auto failure = failureOpening(large);
        ::_exit(!failure ? 2 : *failure == Cause::system ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself; a child killed by a signal
    // fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken for a bad file; 2: mapped; 10: no limit set";
}
