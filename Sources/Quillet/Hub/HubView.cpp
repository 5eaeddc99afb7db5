/*
 * Lays out the main window's content as a switch between two sides, hub and onboarding, and swaps
 * the page inside the hub. Clicks in the sidebar write only to HubState; its signal comes back
 * here and brings in the page, so a change made elsewhere takes the same path. A change of the
 * onboarded preference goes through syncOnboarding, which takes down one side and raises the
 * other. A one-second timer, running from show to hide, lets the store catch up with outside
 * changes.
 */
#include "Quillet/Hub/HubView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <utility>

#include "Quillet/Hub/HubPages.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Hub/HubState.h"
#include "Quillet/Hub/ReleaseBadge.h"
#include "Quillet/Identity/ProductIdentity.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/BrandMark.h"
#include "Quillet/Primitives/CentredLayout.h"
#include "Quillet/Primitives/Focus.h"
#include "Quillet/Primitives/ModePill.h"
#include "Quillet/Primitives/SidebarItem.h"
#include "Quillet/Primitives/StageBadge.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Store/Store.h"
#include "Quillet/Theme/Theme.h"

namespace {

// The sidebar's own background, reaching the window's edges.
class Sidebar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::sidebar(this)); }
};

QWidget* brandHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(8, 4, 8, 12);
    row->setSpacing(8);
    row->addWidget(new BrandMark(22), 0, Qt::AlignVCenter);
    const QString name = QString::fromUtf8(appName.data(), qsizetype(appName.size()));
    row->addWidget(new Text(name, Theme::font(13, QFont::DemiBold)), 0, Qt::AlignVCenter);
    StageBadge* badge = releaseBadge();
    row->addWidget(badge, 0, Qt::AlignVCenter);
    row->addStretch();
    // The header is not on screen yet, so isVisible() would be false here; isVisibleTo(header)
    // tells whether the badge itself is hidden. A hidden badge leaves the product name alone to be
    // read.
    header->setAccessibleName(badge->isVisibleTo(header) ? name + " " + badge->accessibleName() : name);
    Kit::setAccessible(header, QAccessible::StaticText, Kit::AccessibleShape::combined);
    return header;
}

// Shown in place of onboarding by a view given no way to build it.
QWidget* onboardingPlaceholder(QWidget* parent) {
    auto* view = new QWidget(parent);
    auto* column = new QVBoxLayout(view);
    column->addStretch();
    column->addWidget(new Text(QObject::tr("Setting up"), Theme::lg()), 0, Qt::AlignHCenter);
    column->addStretch();
    return view;
}

}  // namespace

HubView::HubView(HubServices& services, HubState& state, OnboardingFactory makeOnboarding, QWidget* parent)
    : QWidget(parent), services_(services), state_(state), makeOnboarding_(std::move(makeOnboarding)) {
    setMinimumSize(minimumContentSize);
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);

    hub_ = new QWidget;
    auto* row = new QHBoxLayout(hub_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(buildSidebar());

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    // Lets the content widget fill the viewport, which gives CentredLayout the spare width to
    // centre the column in.
    scroll_->setWidgetResizable(true);
    // Sideways only in a window narrower than the pages can be (a small screen at a large scale factor).
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setFocusPolicy(Qt::NoFocus);  // a Tab stop of its own would be an invisible one
    auto* content = new QWidget;
    auto* centring = new CentredLayout(content, columnMaxWidth);
    column_ = new QWidget;
    columnLayout_ = new QVBoxLayout(column_);
    columnLayout_->setContentsMargins(32, 28, 32, 28);
    columnLayout_->setSpacing(0);
    centring->addWidget(column_);
    scroll_->setWidget(content);
    // The window's background shows through: the stock scroll area would fill with the palette, which
    // does not follow a per-window appearance.
    content->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    row->addWidget(scroll_, 1);

    stack_->addWidget(hub_);
    // While onboarding shows, a page change is only kept in HubState; showPage reads it from there
    // once onboarding ends.
    connect(&state_, &HubState::pageChanged, this, [this] {
        if (!onboarding_) showPage();
    });
    connect(&services_.prefs, &Prefs::onboardedChanged, this, &HubView::syncOnboarding);
    // Comes after the building steps because it may call showPage at once, which needs the sidebar
    // entries, the column and the scroll area.
    syncOnboarding();

    follow_.setInterval(1000);
    connect(&follow_, &QTimer::timeout, this, [this] { services_.store.followOthers(); });
}

HubView::~HubView() = default;

QWidget* HubView::buildSidebar() {
    auto* sidebar = new Sidebar;
    sidebar->setFixedWidth(sidebarWidth);
    Kit::setAccessible(sidebar, QAccessible::Grouping);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(2);
    column->addWidget(brandHeader());
    // The entries are page tabs, the one whose page shows selected, in a list of their own; the mode badge
    // sits among them, above Settings, and is read there too, in the order the screen shows.
    auto* pages = new QWidget;
    Kit::setAccessible(pages, QAccessible::PageTabList);
    pages->setAccessibleName(tr("Pages"));
    auto* entries = new QVBoxLayout(pages);
    entries->setContentsMargins(0, 0, 0, 0);
    entries->setSpacing(2);
    column->addWidget(pages, 1);
    // The entries are made in one pass so that items_ can be indexed by page, which relies on
    // allCases() following the order of the enum's values. Settings is made here too, but placed
    // later, under the badge.
    for (HubPage page : HubPage::allCases()) {
        auto* entry = new SidebarItem(page.symbol(), page.rawValue(), page == state_.page());
        connect(entry, &SidebarItem::clicked, this, [this, page] { state_.setPage(page); });
        items_.push_back(entry);
    }
    for (HubPage page : {HubPage::home, HubPage::dictionary, HubPage::snippets, HubPage::style})
        entries->addWidget(items_[page]);
    entries->addStretch(1);
    Prefs& prefs = services_.prefs;
    modePill_ = new ModePill(prefs.privateMode());
    // The pill is the connection's context, so the connection ends with it and the captured
    // pointer is not used afterwards.
    connect(&prefs, &Prefs::privateModeChanged, modePill_, [&prefs, pill = modePill_] { pill->setPrivate(prefs.privateMode()); });
    connect(modePill_, &ModePill::clicked, this, [this] { state_.setPage(HubPage::settings); });
    entries->addWidget(modePill_, 0, Qt::AlignLeft);
    entries->addSpacing(6);
    entries->addWidget(items_[HubPage::settings]);
    Kit::setAccessible(modePill_, QAccessible::Button);
    return sidebar;
}

SidebarItem* HubView::item(HubPage page) const { return items_[page]; }

// Compares the preference with what is built, so a repeated notification does nothing. On the
// constructor's call onboarding_ and page_ are both null: a user not yet onboarded gets the flow,
// an onboarded one reaches showPage through !page_.
void HubView::syncOnboarding() {
    const bool onboarded = services_.prefs.onboarded();
    if (!onboarded && !onboarding_) {
        if (page_) {
            page_->deleteLater();
            page_ = nullptr;
        }
        onboarding_ = makeOnboarding_ ? makeOnboarding_(services_, this) : onboardingPlaceholder(this);
        stack_->addWidget(onboarding_);
        stack_->setCurrentWidget(onboarding_);
    } else if (onboarded && (onboarding_ || !page_)) {
        if (onboarding_) {
            stack_->removeWidget(onboarding_);
            onboarding_->hide();
            // Deferred, since the preference may have changed in a handler inside the flow, which
            // must return before its widget goes.
            onboarding_->deleteLater();
            onboarding_ = nullptr;
        }
        stack_->setCurrentWidget(hub_);
        showPage();
    }
}

void HubView::showPage() {
    services_.store.followOthers();
    const HubPage page = state_.page();
    for (HubPage each : HubPage::allCases()) items_[each]->setActive(each == page);
    if (page_) {
        columnLayout_->removeWidget(page_);
        page_->hide();
        page_->deleteLater();
    }
    page_ = makeHubPage(page, services_, column_);
    columnLayout_->insertWidget(0, page_);
    // The stretch is added once. For the first page the count goes from 0 to 1, and the stretch
    // makes it 2. A later swap goes from 2 to 1 and back to 2, so the test fails and the one
    // stretch stays below the page.
    if (columnLayout_->count() == 1) columnLayout_->addStretch(1);
    page_->show();
    // The scroll area outlives the page and would otherwise keep the last page's offset.
    scroll_->verticalScrollBar()->setValue(0);
}

void HubView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Theme::bg(this)); }

void HubView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    services_.store.followOthers();
    follow_.start();
}

void HubView::hideEvent(QHideEvent* event) {
    follow_.stop();
    QWidget::hideEvent(event);
}

// Offers the move first to the side of the stack on show, and falls back on Qt's own focus chain
// when moveFocus returns false.
bool HubView::focusNextPrevChild(bool next) {
    return Kit::moveFocus(stack_->currentWidget(), next) || QWidget::focusNextPrevChild(next);
}
