#pragma once
// The release-stage badge of this build, from its product identity: hidden in a release without a stage.

class QWidget;
class StageBadge;

StageBadge* releaseBadge(QWidget* parent = nullptr);
