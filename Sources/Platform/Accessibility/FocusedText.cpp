#include "Platform/Accessibility/FocusedText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atspi/atspi.h>

namespace accessibility {
namespace {

// Each D-Bus call to an application gives up after this long; a whole search after kSearchTime.
constexpr int kCallTimeoutMs = 250;
constexpr auto kSearchTime = std::chrono::milliseconds(1500);
// Bounds on one search of the desktop's tree.
constexpr int kNodeBudget = 4000;
constexpr int kMaxDepth = 48;

bool sessionBusReachable() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
        struct stat st {};
        const std::string bus = std::string(dir) + "/bus";
        return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    return false;
}

// Owns one GObject reference.
template <class T>
struct Ref {
    T* p = nullptr;
    explicit Ref(T* q = nullptr) : p(q) {}
    ~Ref() { if (p) g_object_unref(p); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
    T* get() const { return p; }
    T* release() { T* q = p; p = nullptr; return q; }
    explicit operator bool() const { return p != nullptr; }
};

// True (and the error cleared) when a call failed.
bool failed(GError*& e) {
    if (!e) return false;
    g_clear_error(&e);
    return true;
}

struct Search {
    int budget = kNodeBudget;
    std::chrono::steady_clock::time_point deadline;
    bool exhausted() { return --budget < 0 || std::chrono::steady_clock::now() > deadline; }
};

// The focused descendant of `obj`, with a reference of its own. Hidden subtrees and the children of
// containers that manage their descendants (tables, long lists) are not entered; below the application,
// windows are entered only when active (unless `anyWindow`).
AtspiAccessible* findFocused(AtspiAccessible* obj, int depth, Search& s, bool anyWindow) {
    if (s.exhausted() || depth > kMaxDepth) return nullptr;
    if (depth > 0) {
        Ref<AtspiStateSet> st(atspi_accessible_get_state_set(obj));
        if (!st) return nullptr;
        if (atspi_state_set_contains(st.get(), ATSPI_STATE_DEFUNCT)) return nullptr;
        if (atspi_state_set_contains(st.get(), ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(obj));
        if (!atspi_state_set_contains(st.get(), ATSPI_STATE_SHOWING)) return nullptr;
        if (atspi_state_set_contains(st.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) return nullptr;
        if (depth == 1 && !anyWindow && !atspi_state_set_contains(st.get(), ATSPI_STATE_ACTIVE)) return nullptr;
    }
    GError* e = nullptr;
    const int n = atspi_accessible_get_child_count(obj, &e);
    if (failed(e)) return nullptr;
    for (int i = 0; i < n; ++i) {
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(obj, i, &e));
        if (failed(e) || !child) continue;
        if (auto* found = findFocused(child.get(), depth + 1, s, anyWindow)) return found;
        if (s.budget < 0) return nullptr;
    }
    return nullptr;
}

std::optional<FocusedText> describe(AtspiAccessible* obj) {
    GError* e = nullptr;
    FocusedText out;
    const AtspiRole role = atspi_accessible_get_role(obj, &e);
    if (failed(e)) return std::nullopt;
    out.password = role == ATSPI_ROLE_PASSWORD_TEXT;

    Ref<AtspiText> text(atspi_accessible_get_text_iface(obj));
    if (!text) {
        if (out.password) return out;
        return std::nullopt;
    }
    out.characterCount = atspi_text_get_character_count(text.get(), &e);
    if (failed(e)) return out.password ? std::optional(out) : std::nullopt;
    const int selections = atspi_text_get_n_selections(text.get(), &e);
    if (failed(e)) return std::nullopt;
    if (selections > 0) {
        AtspiRange* range = atspi_text_get_selection(text.get(), 0, &e);
        if (failed(e) || !range) return std::nullopt;
        out.location = std::min(range->start_offset, range->end_offset);
        g_free(range);
    } else {
        out.location = atspi_text_get_caret_offset(text.get(), &e);
        if (failed(e)) return std::nullopt;
    }
    if (out.location > 0 && out.location <= out.characterCount) {
        gchar* before = atspi_text_get_text(text.get(), gint(out.location - 1), gint(out.location), &e);
        if (failed(e)) return std::nullopt;
        if (before) {
            const gunichar c = g_utf8_get_char_validated(before, -1);
            if (c != gunichar(-1) && c != gunichar(-2)) out.previous = char32_t(c);
            g_free(before);
        }
    }
    return out;
}

class Reader {
public:
    std::optional<FocusedText> ask(std::chrono::milliseconds timeout, std::optional<int32_t> preferPid) {
        auto q = std::make_shared<Query>();
        q->preferPid = preferPid;
        std::unique_lock lock(mutex_);
        if (busy_) return std::nullopt;  // an earlier search is still waiting for an application
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        pending_ = q;
        busy_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, timeout, [&] { return q->done; })) return std::nullopt;
        return q->result;
    }

private:
    struct Query {
        std::optional<int32_t> preferPid;
        std::optional<FocusedText> result;
        bool done = false;
    };

    void run() {
        for (;;) {
            std::shared_ptr<Query> q;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return pending_ != nullptr; });
                q = std::move(pending_);
            }
            std::optional<FocusedText> r;
            try {
                r = search(q->preferPid);
            } catch (...) {
            }
            {
                std::lock_guard lock(mutex_);
                q->result = r;
                q->done = true;
                busy_ = false;
            }
            changed_.notify_all();
        }
    }

    // Worker thread only.
    bool connect() {
        if (initialised_) return usable_;
        if (!sessionBusReachable()) return false;  // tried again on the next query
        initialised_ = true;
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        atspi_init();
        usable_ = atspi_get_a11y_bus() != nullptr;
        if (usable_) {
            // Keep libatspi's D-Bus traffic off the default context, which the GUI thread's event loop runs.
            atspi_set_main_context(context_);
            atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
        }
        return usable_;
    }

    std::optional<FocusedText> search(std::optional<int32_t> preferPid) {
        if (!connect()) return std::nullopt;
        while (g_main_context_iteration(context_, FALSE)) {
        }
        Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return std::nullopt;
        // Nothing is cached: we listen to no events, so a cache would go stale.
        atspi_accessible_set_cache_mask(desktop.get(), ATSPI_CACHE_NONE);

        GError* e = nullptr;
        const int n = atspi_accessible_get_child_count(desktop.get(), &e);
        if (failed(e)) return std::nullopt;
        const auto self = guint(::getpid());
        std::vector<Ref<AtspiAccessible>> preferred, others;
        for (int i = 0; i < n; ++i) {
            Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &e));
            if (failed(e) || !app) continue;
            const guint pid = atspi_accessible_get_process_id(app.get(), &e);
            if (failed(e) || pid == self) continue;
            atspi_accessible_clear_cache(app.get());
            if (preferPid && pid == guint(*preferPid)) preferred.push_back(std::move(app));
            else others.push_back(std::move(app));
        }
        Search s;
        s.deadline = std::chrono::steady_clock::now() + kSearchTime;
        for (auto* list : {&preferred, &others}) {
            for (auto& app : *list) {
                Ref<AtspiAccessible> focused(findFocused(app.get(), 0, s, list == &preferred));
                if (focused) return describe(focused.get());
                if (s.budget < 0 || std::chrono::steady_clock::now() > s.deadline) return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Query> pending_;
    bool busy_ = false;
    std::thread thread_;

    bool initialised_ = false;
    bool usable_ = false;
    GMainContext* context_ = nullptr;
};

}  // namespace

std::optional<FocusedText> focusedText(std::chrono::milliseconds timeout, std::optional<int32_t> preferPid) {
    static auto* reader = new Reader();  // its thread runs until the process ends
    return reader->ask(timeout, preferPid);
}

void prepareFocusedText() { focusedText(std::chrono::milliseconds(0)); }

}  // namespace accessibility
