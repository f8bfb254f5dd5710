/*
 * Tests a QML component library inside a real window that is shown on screen. initTestCase builds
 * one engine and one window, and both are kept for the whole run. Each case compiles a QML snippet
 * through create, which adds the library imports in front and puts the result in the window. The
 * case then moves and clicks the mouse with QTest and checks properties, screenshot pixels or
 * animation timing. cleanup deletes whatever a case created, so the next case starts with an empty
 * scene. evaluate reads a single expression through a short-lived QtObject, and main selects
 * OpenGL before any window exists.
 */
#include "uitestenvironment.h"

#include <QColor>
#include <QFontInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <memory>

// The QML component library on its own: each case builds a few components in a real window and
// drives them with the mouse.
class tst_ComponentLibrary : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once, before the first case, so every case shares the engine and the
    // exposed window.
    void initTestCase();
    // Qt Test calls this after every case, including cases whose checks failed.
    void cleanup();

    void iconButtonOpacityAndClicks_data();
    void iconButtonOpacityAndClicks();
    void textButtonColoursAndClicks_data();
    void textButtonColoursAndClicks();
    void iconTintPaintsTheShapeInOneColour();
    void loadIndicatorDotsRunOnDriftingCycles();
    void palettes_data();
    void palettes();
    void themedPaletteFollowsTheChosenTheme();
    void fontsLoadFromTheResources();
    void everyIconLoadsOnItsButton();

private:
    // Returns nullptr after printing the component errors if the snippet fails to compile or its
    // root is not an item, so callers must QVERIFY the result.
    QQuickItem *create(const QByteArray &body, const QByteArray &imports = QByteArray());
    // Returns an invalid QVariant when compilation fails; palettes reads an invalid result as "the
    // palette has no such colour".
    QVariant evaluate(const QByteArray &imports, const QByteArray &expression);
    void moveAway();

    // Members are destroyed in reverse order, so the window goes before the engine that built its
    // items.
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
    // Root items that create returns. setParentItem only sets the visual parent, so these items
    // are deleted explicitly in cleanup.
    QList<QQuickItem *> created;
};

void tst_ComponentLibrary::initTestCase()
{
    engine = std::make_unique<QQmlEngine>();
    // Lets the module imports such as Buttons 1.0 and Colors 1.0 resolve to directories inside the
    // compiled resources.
    engine->addImportPath(QStringLiteral("qrc:/app/component_library"));
    window = std::make_unique<QQuickWindow>();
    // drawingIn compares pixels against this same colour in the tint test, so changing it breaks
    // that classification.
    window->setColor(QColor(QStringLiteral("#09101A")));
    window->resize(640, 480);
    window->show();
    // Mouse events and grabs need a scene that is rendered on screen, so every case depends on
    // this wait succeeding.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void tst_ComponentLibrary::cleanup()
{
    // When a case created nothing, the list is empty and this does nothing.
    qDeleteAll(created);
    created.clear();
}

QQuickItem *tst_ComponentLibrary::create(const QByteArray &body, const QByteArray &imports)
{
    // Every snippet gets all five library modules; the extra imports from the caller follow them.
    const QByteArray qml = "import QtQuick\nimport Buttons 1.0\nimport Colors 1.0\n"
                           "import Common 1.0\nimport Fonts 1.0\nimport Icons 1.0\n"
        + imports + "\n" + body;
    QQmlComponent component(engine.get());
    // The URL serves as the base for relative paths and names the snippet in error messages.
    component.setData(qml, QUrl(QStringLiteral("qrc:/tests/Snippet.qml")));
    auto *item = qobject_cast<QQuickItem *>(component.create());
    if (!item) {
        qWarning().noquote() << component.errorString();
        return nullptr;
    }
    // The content item sits at the window origin, so the x and y values in a snippet are window
    // coordinates for mouse events.
    item->setParentItem(window->contentItem());
    created.append(item);
    return item;
}

QVariant tst_ComponentLibrary::evaluate(const QByteArray &imports, const QByteArray &expression)
{
    QQmlComponent component(engine.get());
    component.setData(
        "import QtQuick\n" + imports + "\nQtObject { property var value: " + expression + " }",
        QUrl(QStringLiteral("qrc:/tests/Expression.qml")));
    // The object is deleted on return, which is why the value is copied out before then.
    std::unique_ptr<QObject> object(component.create());
    if (!object) {
        qWarning().noquote() << component.errorString();
        return QVariant();
    }
    return object->property("value");
}

void tst_ComponentLibrary::moveAway()
{
    // Moves the pointer to a corner inside the 640×480 window where no case places anything, so
    // hover left from an earlier row is cleared.
    QTest::mouseMove(window.get(), QPoint(620, 460));
}

void tst_ComponentLibrary::iconButtonOpacityAndClicks_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("hovered");
    QTest::addColumn<qreal>("opacity");
    QTest::addColumn<int>("clicks");

    // Opacity is 1.0 only when the button is enabled and not hovered. A disabled button stays at
    // 0.8 wherever the pointer is and counts no clicks.
    QTest::newRow("enabled") << true << false << 1.0 << 1;
    QTest::newRow("enabled, hovered") << true << true << 0.8 << 1;
    QTest::newRow("disabled") << false << false << 0.8 << 0;
    QTest::newRow("disabled, pointer over it") << false << true << 0.8 << 0;
}

void tst_ComponentLibrary::iconButtonOpacityAndClicks()
{
    QFETCH(bool, enabled);
    QFETCH(bool, hovered);
    QFETCH(qreal, opacity);
    QFETCH(int, clicks);

    // Called before create, so the new button never sees the pointer over it unless the row asks
    // for hover.
    moveAway();
    QQuickItem *button = create("IconButton { x: 20; y: 20; width: 40; height: 40 }");
    QVERIFY(button);
    button->setEnabled(enabled);
    QSignalSpy clicked(button, SIGNAL(clicked()));
    // The button's centre in window coordinates: 20 + 40/2 on both axes.
    const QPoint centre(40, 40);

    if (hovered)
        QTest::mouseMove(window.get(), centre);
    // QTRY polls because the opacity may change only after the hover event has been handled.
    QTRY_COMPARE(button->opacity(), opacity);
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
    QCOMPARE(clicked.count(), clicks);

    // With no path given, the embedded icon is expected to show android.svg, and status 1 means it
    // loaded.
    auto *icon = button->property("icon").value<QQuickItem *>();
    QVERIFY(icon);
    QVERIFY(icon->property("path").toString().endsWith(QLatin1String("/android.svg")));
    QCOMPARE(icon->property("status").toInt(), 1); // Image.Ready
}

void tst_ComponentLibrary::textButtonColoursAndClicks_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("hovered");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<qreal>("opacity");
    QTest::addColumn<int>("clicks");

    // Hovering darkens darkcyan and disabling lightens it, whatever the pointer does. Opacity
    // drops to 0.8 only when the button is enabled and hovered.
    QTest::newRow("enabled") << true << false << QColor("darkcyan") << 1.0 << 1;
    QTest::newRow("enabled, hovered") << true << true << QColor("#006b6b") << 0.8 << 1;
    QTest::newRow("disabled") << false << false << QColor("#00abab") << 1.0 << 0;
    QTest::newRow("disabled, pointer over it") << false << true << QColor("#00abab") << 1.0 << 0;
}

void tst_ComponentLibrary::textButtonColoursAndClicks()
{
    QFETCH(bool, enabled);
    QFETCH(bool, hovered);
    QFETCH(QColor, colour);
    QFETCH(qreal, opacity);
    QFETCH(int, clicks);

    moveAway();
    QQuickItem *button = create("TextButton { x: 20; y: 20; buttonLabel.text: \"Download\" }");
    QVERIFY(button);
    button->setProperty("enabled", enabled);
    QSignalSpy clicked(button, SIGNAL(clicked()));
    auto *label = button->property("buttonLabel").value<QQuickItem *>();
    QVERIFY(label);
    // The button is sized from its label plus 15 px horizontally and 8 px vertically, so its
    // centre depends on the font in use.
    QCOMPARE(button->width(), label->implicitWidth() + 15);
    QCOMPARE(button->height(), label->implicitHeight() + 8);
    // Maps the centre into scene coordinates because the button's size is only known after the
    // label has been laid out.
    const QPoint centre
        = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();

    if (hovered)
        QTest::mouseMove(window.get(), centre);
    QTRY_COMPARE(button->property("color").value<QColor>(), colour);
    QCOMPARE(button->opacity(), opacity);
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
    QCOMPARE(clicked.count(), clicks);
}

namespace {

// The pixels of a region that differ from the background, as a mask and their colours.
struct Drawing
{
    // One entry per pixel of the region, in row-major order, so masks from regions of the same
    // size can be compared index by index.
    QVector<bool> mask;
    // Holds only the drawn pixels, in the same scan order.
    QList<QColor> colours;
};

Drawing drawingIn(const QImage &image, const QRect &region, const QColor &background)
{
    Drawing drawing;
    // QRect's bottom and right are inclusive, so a 64×64 region yields 4096 mask entries.
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Sum of absolute channel differences. Against (9,16,26), white gives 246+239+229 =
            // 714 and counts as drawn; (60,60,60) gives 51+44+34 = 129 and does not.
            const int distance = qAbs(pixel.red() - background.red())
                + qAbs(pixel.green() - background.green()) + qAbs(pixel.blue() - background.blue());
            const bool drawn = distance > 150;
            drawing.mask.append(drawn);
            if (drawn)
                drawing.colours.append(pixel);
        }
    }
    return drawing;
}

} // namespace

void tst_ComponentLibrary::iconTintPaintsTheShapeInOneColour()
{
    // Two icons share the same source and only the second is tinted. With a spacing of 20, the
    // second starts at x = 10 + 64 + 20 = 94.
    QQuickItem *row = create("Row {\n"
                             "    x: 10; y: 10; spacing: 20\n"
                             "    Icon { path: IconVault.genAI; sourceSize: Qt.size(64, 64) }\n"
                             "    Icon { path: IconVault.genAI; sourceSize: Qt.size(64, 64);\n"
                             "           color: \"#FFFFFF\" }\n"
                             "}");
    QVERIFY(row);
    QList<QQuickItem *> icons;
    // Only image children are kept, so any other child of the Row is left out.
    for (QQuickItem *child : row->childItems()) {
        if (child->inherits("QQuickImage"))
            icons.append(child);
    }
    QCOMPARE(icons.size(), 2);
    // The grab must wait until the first icon has loaded and is laid out at 64 px.
    QTRY_COMPARE(icons.at(0)->property("status").toInt(), 1);
    QTRY_COMPARE(icons.at(0)->width(), 64.0);

    // The grab renders the scene as it stands, the tint's layer included.
    const QImage image
        = UiTestEnvironment::saveScreenshot(window.get(), QStringLiteral("icon-tint"));
    const QColor background(QStringLiteral("#09101A"));
    const Drawing own = drawingIn(image, QRect(10, 10, 64, 64), background);
    const Drawing tinted = drawingIn(image, QRect(94, 10, 64, 64), background);

    // More than 100 drawn pixels shows the icon actually painted. The tinted copy must draw within
    // 10% as many pixels and match the mask on over 95% of them.
    QVERIFY(own.colours.size() > 100);
    QVERIFY(qAbs(own.colours.size() - tinted.colours.size()) < own.colours.size() / 10);
    int sameShape = 0;
    for (int i = 0; i < own.mask.size(); ++i)
        sameShape += own.mask.at(i) == tinted.mask.at(i);
    QVERIFY(sameShape > own.mask.size() * 95 / 100);

    // Without a tint the drawing keeps its own colour; with one it is all that colour.
    int ownCyan = 0;
    for (const QColor &c : own.colours)
        ownCyan += c.blue() > 150 && c.green() > 120 && c.red() < 150;
    QVERIFY(ownCyan > own.colours.size() * 8 / 10);
    int white = 0;
    for (const QColor &c : tinted.colours)
        white += qAbs(c.red() - c.blue()) < 20 && qAbs(c.green() - c.blue()) < 20;
    QVERIFY(white > tinted.colours.size() * 9 / 10);
}

void tst_ComponentLibrary::loadIndicatorDotsRunOnDriftingCycles()
{
    QQuickItem *indicator = create("LoadIndicator { x: 20; y: 20 }");
    QVERIFY(indicator);
    // The indicator is 60 px wide and holds three 6×6 dots with radius 3, which makes each dot a
    // circle.
    QCOMPARE(indicator->width(), 60.0);
    QList<QQuickItem *> dots;
    for (QQuickItem *child : indicator->childItems()) {
        if (child->inherits("QQuickRectangle"))
            dots.append(child);
    }
    QCOMPARE(dots.size(), 3);
    for (QQuickItem *dot : dots) {
        QCOMPARE(dot->size(), QSizeF(6, 6));
        QCOMPARE(dot->property("radius").toReal(), 3.0);
    }

    // The moments each dot rises through half opacity, sampled against the wall clock until
    // every dot has risen four times: a start-up slowed by a busy machine only takes longer.
    // A sample that a busy machine delays lands past the moment: it is placed between the two
    // samples around it, as the animation follows the wall clock.
    QList<QList<qreal>> rises(dots.size());
    // The previous opacity and sample time of each dot, used to interpolate where a dot crossed
    // 0.5.
    QList<qreal> last(dots.size(), 0.0);
    QList<qint64> lastAt(dots.size(), 0);
    QElapsedTimer clock;
    clock.start();
    const auto everyDotRoseFourTimes = [&rises] {
        return std::all_of(rises.cbegin(), rises.cend(),
            [](const QList<qreal> &times) { return times.size() >= 4; });
    };
    while (!everyDotRoseFourTimes() && clock.elapsed() < 30000) {
        // Each wait of 5 ms lets events and animations run; the 30 s limit ends a run that stalls.
        QTest::qWait(5);
        const qint64 now = clock.elapsed();
        for (int i = 0; i < dots.size(); ++i) {
            const qreal opacity = dots.at(i)->opacity();
            if (last.at(i) < 0.5 && opacity >= 0.5)
                rises[i].append(lastAt.at(i)
                    + (now - lastAt.at(i)) * (0.5 - last.at(i)) / (opacity - last.at(i)));
            last[i] = opacity;
            lastAt[i] = now;
        }
    }

    // The first rise comes while the scene starts up; the steady cycles follow. The animation
    // clock of a display without vsync, and of a busy machine, runs off the wall clock by a
    // varying amount, so the cycles are compared with each other, and the first one only
    // roughly with its duration.
    const QList<qreal> cycles { 1000, 1300, 1600 };
    QList<qreal> periods;
    for (int i = 0; i < dots.size(); ++i) {
        const QList<qreal> &times = rises.at(i);
        QVERIFY2(times.size() >= 4,
            qPrintable(QStringLiteral("dot %1 rose %2 times").arg(i).arg(times.size())));
        // Averages from the second rise to the last, skipping the start-up rise. For example,
        // rises at 200, 1200, 2200 and 3200 give (3200 − 1200) / 2 = 1000 ms.
        periods.append((times.last() - times.at(1)) / (times.size() - 2));
    }
    QVERIFY2(periods.at(0) > 700 && periods.at(0) < 1500,
        qPrintable(QStringLiteral("the first dot cycles in %1 ms").arg(periods.at(0))));
    for (int i = 1; i < dots.size(); ++i) {
        const qreal ratio = periods.at(i) / periods.at(0);
        // Each ratio may be off by 0.08, so dot 1 passes anywhere from 1.22 to 1.38.
        QVERIFY2(qAbs(ratio - cycles.at(i) / cycles.at(0)) <= 0.08,
            qPrintable(
                QStringLiteral("dot %1 cycles %2 times as long as the first").arg(i).arg(ratio)));
    }
}

void tst_ComponentLibrary::palettes_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("colour");
    QTest::addColumn<QVariant>("value");

    QTest::newRow("1.0 primary") << QByteArray("1.0") << QByteArray("primary")
                                 << QVariant(QStringLiteral("#09101A"));
    QTest::newRow("1.0 plainWhite")
        << QByteArray("1.0") << QByteArray("plainWhite") << QVariant(QStringLiteral("#FFFFFF"));
    QTest::newRow("1.0 darkBubbleLeft")
        << QByteArray("1.0") << QByteArray("darkBubbleLeft") << QVariant(QStringLiteral("#252B35"));
    QTest::newRow("1.0 lightBubbleRight") << QByteArray("1.0") << QByteArray("lightBubbleRight")
                                          << QVariant(QStringLiteral("#2D6CF7"));
    QTest::newRow("1.0 backgroundLight") << QByteArray("1.0") << QByteArray("backgroundLight")
                                         << QVariant(QStringLiteral("#20375B"));
    QTest::newRow("1.1 primary") << QByteArray("1.1") << QByteArray("primary")
                                 << QVariant(QStringLiteral("#F3C892"));
    QTest::newRow("1.1 quaternary")
        << QByteArray("1.1") << QByteArray("quaternary") << QVariant(QStringLiteral("#146356"));
    // An invalid expected value means the 1.1 palette must not provide this name at all.
    QTest::newRow("1.1 has no bubble colours")
        << QByteArray("1.1") << QByteArray("darkBubbleLeft") << QVariant();
}

void tst_ComponentLibrary::palettes()
{
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, colour);
    QFETCH(QVariant, value);

    const QVariant actual = evaluate("import Colors " + version, "CustomColors." + colour);
    // Validity is compared first, so a colour that should be absent fails if it appears; colours
    // that are present are compared as text.
    QCOMPARE(actual.isValid(), value.isValid());
    if (value.isValid())
        QCOMPARE(actual.toString(), value.toString());
}

void tst_ComponentLibrary::themedPaletteFollowsTheChosenTheme()
{
    // Reads secondary, switches to dark, reads it again, then sets light as the last step, which
    // leaves the engine's shared CustomColors on the light theme for later cases.
    QQuickItem *item = create("Item {\n"
                              "    property string before\n"
                              "    property string after\n"
                              "    Component.onCompleted: {\n"
                              "        before = CustomColors.secondary\n"
                              "        CustomColors.currentTheme = CustomColors.themes.dark\n"
                              "        after = CustomColors.secondary\n"
                              "        CustomColors.currentTheme = CustomColors.themes.light\n"
                              "    }\n"
                              "}",
        "import Colors 1.1");
    QVERIFY(item);
    // The value read before any switch is made.
    QCOMPARE(item->property("before").toString(), QStringLiteral("#FFF1BD"));
    QCOMPARE(item->property("after").toString(), QStringLiteral("#461111"));
}

void tst_ComponentLibrary::fontsLoadFromTheResources()
{
    QQuickItem *item = create("Item {\n"
                              "    property var names: [Poppins.bold, Poppins.semiBold,\n"
                              "        Poppins.medium, Poppins.light, Poppins.extraLight]\n"
                              "}");
    QVERIFY(item);
    // The family names may be empty until the fonts have loaded, so this polls until none of them
    // is empty.
    QTRY_VERIFY(!item->property("names").toStringList().contains(QString()));
    // Each published family, as views use it, reaches the face of its own style.
    const QStringList names = item->property("names").toStringList();
    const QStringList styles { "Bold", "SemiBold", "Medium", "Light", "ExtraLight" };
    for (int i = 0; i < names.size(); ++i) {
        QFont font(names.at(i));
        // Only the first family is made bold, matching the sheet that sets font.bold for
        // Poppins.bold.
        font.setBold(i == 0);
        const QFontInfo info(font);
        QVERIFY2(info.family().startsWith(QLatin1String("Poppins")), qPrintable(info.family()));
        // Each family must resolve to the face whose style is at the same index in styles.
        QCOMPARE(info.styleName(), styles.at(i));
    }
    // The font's licence text must be shipped in the resources.
    QVERIFY(QFile::exists(QStringLiteral(":/app/component_library/Fonts/TTF/Poppins/OFL.txt")));
}

void tst_ComponentLibrary::everyIconLoadsOnItsButton()
{
    // Every icon of the set on an IconButton, the text buttons and the indicator, for the eye.
    QQuickItem *sheet = create(R"(
Column {
    x: 10; y: 10; spacing: 12
    Flow {
        width: 620; spacing: 6
        Repeater {
            model: ["android", "apple", "arrowLeft", "arrowRight", "send", "options", "search",
                    "burger", "chat", "document", "genAI", "back", "remove", "mark", "tick",
                    "repeat", "info", "home", "reload", "folder", "download", "more", "play",
                    "pause", "trash", "clock"]
            IconButton {
                required property string modelData
                width: 40; height: 40; color: CustomColors.secondary
                icon.path: IconVault[modelData]
                icon.color: CustomColors.plainWhite
                icon.sourceSize.height: height / 2
            }
        }
    }
    Row {
        spacing: 12
        TextButton { buttonLabel.text: "Enabled" }
        TextButton { buttonLabel.text: "Disabled"; enabled: false }
        BackButton {}
        OptionsButton {}
        LoadIndicator { anchors.verticalCenter: parent.verticalCenter }
    }
    Repeater {
        model: [[Poppins.bold, true], [Poppins.semiBold, false], [Poppins.medium, false],
                [Poppins.light, false], [Poppins.extraLight, false]]
        Text {
            required property var modelData
            text: modelData[0] + (modelData[1] ? " Bold" : "") + ": Type your message here..."
            color: "white"; font.pixelSize: 18
            font.family: modelData[0]; font.bold: modelData[1]
        }
    }
}
)");
    QVERIFY(sheet);
    // Only the image items from this list are checked below.
    const QList<QQuickItem *> icons = UiTestEnvironment::findItems(sheet, QString());
    int loaded = 0;
    for (QQuickItem *item : icons) {
        if (!item->inherits("QQuickImage"))
            continue;
        // Each image must finish loading and report a non-zero natural width.
        QTRY_COMPARE(item->property("status").toInt(), 1);
        QVERIFY(item->implicitWidth() > 0);
        ++loaded;
    }
    // 26 model entries on IconButtons, plus one image each on the back and options buttons, make
    // 28.
    QCOMPARE(loaded, 26 + 2); // the set, and the back and options buttons
    const QImage image
        = UiTestEnvironment::saveScreenshot(window.get(), QStringLiteral("component-library"));
    QVERIFY(!image.isNull());
}

int main(int argc, char **argv)
{
    // The graphics API must be chosen before any QQuickWindow is created, so this call comes ahead
    // of the application object.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    tst_ComponentLibrary test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_componentlibrary.moc"
