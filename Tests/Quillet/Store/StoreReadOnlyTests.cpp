// The history in a folder the program may read but not write: a tmpfs mounted read-only after the store
// was written there (as root, the only way a test can be refused a write).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <unistd.h>

#include "Quillet/Store/Store.h"
#include "Scratch.h"

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// A refused mount is told through whyNot() instead of a throw: an empty text there means the tmpfs
// is mounted, and only then does the destructor unmount it.
class Mount {
public:
    explicit Mount(const fs::path& at) : path_(at) {
        fs::create_directories(path_);
        if (::geteuid() != 0) whyNot_ = "mounting needs root";
        else if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0)
            whyNot_ = std::string("can't mount a tmpfs: ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~Mount() {
        // Detaching takes the mount out of the tree at once, even if a file on it is still open,
        // where a plain unmount would fail as busy.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool makeReadOnly() {
        // A remount sets the mount's flags anew, so nosuid and nodev are named again to keep them.
        // The kernel refuses to go read-only while a file there is open for writing.
        return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    const std::string& whyNot() const { return whyNot_; }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string whyNot_;
};

}  // namespace

TEST(StoreReadOnly, AReadOnlyFolderShowsTheHistoryThereAndSaysWhyNothingNewIsSaved) {
    ScratchFolder scratch;
    const fs::path folder = scratch / "history";
    // Declared after the scratch folder, so it is unmounted before that folder's destructor runs.
    Mount mount(folder);
    if (!mount.whyNot().empty()) GTEST_SKIP() << mount.whyNot();
    const fs::path path = folder / "data.sqlite";
    {
        // The block closes this store before the remount; its two records are what the read-only
        // opening must show.
        Store store(path);
        ASSERT_TRUE(store.save(transcriptAt("T1", system_clock::now())));
        store.save(DictEntry{"D1", "Ferrandel", std::nullopt});
    }
    ASSERT_TRUE(mount.makeReadOnly()) << std::strerror(errno);

    std::optional<std::string> notice;
    const std::unique_ptr<Store> store = Store::openForHistory(path, notice);
    EXPECT_TRUE(store->readOnly());
    ASSERT_EQ(store->transcripts().size(), 1u);
    EXPECT_EQ(store->transcripts()[0].id, "T1");
    EXPECT_EQ(store->words().size(), 1u);
    EXPECT_EQ(notice, "Your history is shown but new dictations aren't saved: the folder " + folder.string() +
                          " is read-only. Make it writable for you, then start Tavro again.");

    // A refused transcript answers false, while a refused word throws; neither may enter the lists
    // in memory.
    EXPECT_FALSE(store->save(transcriptAt("T2", system_clock::now())));
    EXPECT_EQ(store->transcripts().size(), 1u);
    try {
        store->save(DictEntry{"D2", "Orrin", std::nullopt});
        ADD_FAILURE() << "a word was said to be saved";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.reason(), "the history is read-only here, so nothing new can be kept.");
    }
    EXPECT_EQ(store->words().size(), 1u);
}
