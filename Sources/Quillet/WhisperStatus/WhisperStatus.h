#pragma once
// The private speech model's preparation as the views see it: download progress, whether a load runs,
// whether the engine is ready, and why the last attempt failed, for one engine adapter. The program's is
// shared(), on LocalWhisper::shared(); every field is written on the main thread, and `changed` follows
// every write.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace LocalWhisper {
class Adapter;
}

class WhisperStatus : public QObject {
    Q_OBJECT
public:
    // Created on first use, on the main thread, and never destroyed.
    static WhisperStatus& shared();

    // On the program's adapter, or on the one given. `recognizerInstalled` tells whether Private dictation
    // falls back on the system speech recognizer meanwhile (empty: ask the system's).
    explicit WhisperStatus(QObject* parent = nullptr);
    explicit WhisperStatus(std::shared_ptr<LocalWhisper::Adapter> engine,
                           std::function<bool()> recognizerInstalled = {}, QObject* parent = nullptr);
    ~WhisperStatus() override;

    // Fraction of the download done (0 to below 1) while a download reports; none otherwise.
    std::optional<double> progress() const { return progress_; }
    // A load started by prepare() runs.
    bool loading() const { return loading_; }
    // That load prepares the model for this processor (its first load where the engine does).
    bool preparing() const { return loading_ && preparing_; }
    // Where what it prepares is kept: beside the model, in the user's cache folder (the model's folder
    // cannot hold it), or nowhere (neither can: every load prepares it again). The model's folder
    // while nothing is prepared.
    enum class PreparedPlace { modelFolder, cacheFolder, nowhere };
    PreparedPlace preparedPlace() const { return preparing() ? preparedPlace_ : PreparedPlace::modelFolder; }
    // The engine is loaded and, as last checked (by a dictation that needed them), its files are on disk.
    // A loaded engine whose files were removed goes on serving dictations, but is not ready: the model
    // is to be downloaded again.
    bool ready() const { return ready_ && !filesGone_; }
    // The whole model is on disk (it may not be loaded yet): cheap enough for a view's refresh.
    bool downloaded() const;
    // Why the last prepare() failed and what dictation does meanwhile, in sentences for the user (the
    // error itself goes to the debug log), or that the loaded model's files were removed; cleared when a
    // new attempt starts.
    const std::optional<std::string>& problem() const { return problem_; }
    // What fetching the model takes (bytes fetched, free space needed): the engine's catalogue.
    static std::optional<std::uint64_t> downloadBytes();

    // Starts loading the engine in the background (downloading the model when it is missing, also under
    // a loaded engine), unless it is ready or a load started here is running. Call on the main thread.
    void prepare();

Q_SIGNALS:
    void changed();

private:
    void setProgress(std::optional<double> value);
    // What Private dictation does while the model is not there, in one sentence.
    std::string meanwhile() const;

    const std::shared_ptr<LocalWhisper::Adapter> engine_;
    const std::function<bool()> recognizerInstalled_;
    std::optional<double> progress_;
    bool loading_ = false;
    bool preparing_ = false;
    PreparedPlace preparedPlace_ = PreparedPlace::modelFolder;
    bool ready_ = false;
    bool filesGone_ = false;
    int filesWatch_ = 0;
    std::optional<std::string> problem_;
    // Numbers each prepare(), so a late progress post of an earlier attempt is dropped.
    std::uint64_t attempt_ = 0;
};
