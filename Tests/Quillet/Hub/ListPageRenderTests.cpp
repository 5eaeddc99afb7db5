// The Dictionary and Snippets pages and their forms drawn light and dark, with the demonstration
// entries. Set QUILLET_PAGE_RENDERS to a folder to keep the pictures.
#include <cstdlib>

#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include "ListPageRig.h"
#include "Primitives/KitTestSupport.h"
#include "Quillet/Gallery/RenderToPng.h"
#include "HubTestSupport.h"
#include "Quillet/Hub/DictionaryPage.h"
#include "Quillet/Hub/HubState.h"
#include "Quillet/Hub/HubView.h"
#include "Quillet/Hub/SnippetsPage.h"

namespace {

void keep(const QImage& image, const QString& name, bool dark) {
    if (const char* folder = std::getenv("QUILLET_PAGE_RENDERS"))
        image.save(QString("%1/%2%3.png").arg(folder, name, dark ? "-dark" : "-light"));
}

TEST(ListPageRenders, PagesAndFormsDrawInBothAppearances) {
    ScratchFolder folder;
    Store store(folder / "data.sqlite");
    store.save(DictEntry{"1", "Ferrandel", std::nullopt});
    store.save(DictEntry{"2", "Kubernetes", std::nullopt});
    store.save(DictEntry{"3", "orrie", "Orrin"});
    store.save(Snippet{"4", "my address", "14 Harbour Lane\nLeith EH6 6QT"});
    store.save(Snippet{"5", "sign off", "Thanks,\nOrrin"});
    for (bool dark : {false, true}) {
        DictionaryPage words(store);
        const QImage wordsPicture = renderToImage(words, QSize(856, 520), dark);
        EXPECT_COLOR(wordsPicture.pixel(850, 515), KitTest::rgb(Theme::bg, dark));
        keep(wordsPicture, "dictionary", dark);

        SnippetsPage snippets(store);
        keep(renderToImage(snippets, QSize(856, 520), dark), "snippets", dark);

        WordForm newWord(DictEntry{"new", "", std::nullopt}, store);
        const QImage wordForm = renderToImage(newWord, QSize(), dark);
        EXPECT_EQ(wordForm.width(), 400);
        // Inside the rounded corner; the corner's outside shows the edge colour.
        EXPECT_COLOR(wordForm.pixel(12, 12), KitTest::rgb(Theme::bg, dark));
        EXPECT_COLOR(wordForm.pixel(0, 0), KitTest::rgb(Theme::border, dark));
        keep(wordForm, "word-form", dark);

        WordForm fix(store.words()[2], store);
        keep(renderToImage(fix, QSize(), dark), "word-form-fix", dark);

        SnippetForm snippet(store.snippets()[0], store);
        const QImage snippetForm = renderToImage(snippet, QSize(), dark);
        EXPECT_EQ(snippetForm.width(), 440);
        keep(snippetForm, "snippet-form", dark);

    }
}

TEST(ListPageRenders, AnEmptyPageDrawsItsEmptyState) {
    ScratchFolder folder;
    Store store(folder / "data.sqlite");
    for (bool dark : {false, true}) {
        DictionaryPage words(store);
        keep(renderToImage(words, QSize(856, 520), dark), "dictionary-empty", dark);
        SnippetsPage snippets(store);
        keep(renderToImage(snippets, QSize(856, 520), dark), "snippets-empty", dark);
        EXPECT_FALSE(snippets.emptyState()->isHidden());
    }
}

TEST(ListPageRenders, TheMainWindowShowsBothPagesOnItsStore) {
    HubTest::HubFixture hub;
    hub.store.save(DictEntry{"1", "Ferrandel", std::nullopt});
    hub.store.save(DictEntry{"3", "orrie", "Orrin"});
    hub.store.save(Snippet{"4", "sign off", "Thanks,\nOrrin"});
    HubState state;
    struct Case {
        HubPage page;
        const char* name;
        QString firstRow;
    } cases[] = {{HubPage::dictionary, "hub-dictionary", "Ferrandel"},
                 {HubPage::snippets, "hub-snippets", "\u201Csign off\u201D"}};
    for (const auto& c : cases) {
        for (bool dark : {false, true}) {
            state.setPage(c.page);
            HubView view(hub.services, state);
            const QImage image = renderToImage(view, QSize(920, 620), dark);
            keep(image, c.name, dark);
            auto pages = view.findChildren<ListPage*>();
            ASSERT_EQ(pages.size(), 1) << c.name;
            ASSERT_FALSE(pages[0]->rows().isEmpty()) << c.name;
            EXPECT_EQ(pages[0]->rows()[0]->content().title, c.firstRow);
            EXPECT_EQ(image.pixel(910, 610), Theme::bg.resolve(dark).rgb()) << c.name;
        }
    }
}

}  // namespace
