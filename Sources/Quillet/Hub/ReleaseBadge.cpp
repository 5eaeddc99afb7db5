/*
 * Builds the badge from the product identity, passing a missing release stage on as nullopt rather
 * than as an empty text.
 */
#include "Quillet/Hub/ReleaseBadge.h"

#include "Quillet/Identity/ProductIdentity.h"
#include "Quillet/Primitives/StageBadge.h"

namespace {
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

StageBadge* releaseBadge(QWidget* parent) {
    return new StageBadge(releaseStage ? std::optional(qs(*releaseStage)) : std::nullopt, qs(appVersion),
                          QString::fromStdString(appFullName()), parent);
}
