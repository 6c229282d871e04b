// The appearance rules, the palette and the drawn symbols.

#include <gtest/gtest.h>

#include <QImage>

#include "PellixUI/BusAppearance.h"
#include "PellixUI/BusGlyphs.h"
#include "PellixUI/BusPalette.h"
#include "TestApp.h"

using namespace PellixUI;
using PellixProtocol::BusHealth;
using PellixProtocol::BusReachability;
using Severity = BusHealth::Severity;

namespace {

// A source of our own, as the tray application's bus record would be.
struct Facts {
  // The test cases fill these members by position, so their order is part of every row in the
  // table below. The type is local to this file, which means the appearance functions have to be
  // templates that take any record with suitable members.
  BusKind kind = BusKind::adapter;
  BusHealth health;
  bool isActive = false;
  // No value and an empty string mean different things here. An empty string is still a reason: it
  // gives the fault tint and an empty state text.
  std::optional<std::string> unreachableReason;
  BusReachability reachability = BusReachability::reachable;
};

struct Case {
  // Printed when an expectation fails, since the rows have no other label.
  const char* what;
  Facts bus;
  BusTint tint;
  std::string text;
};

// A reason for being unreachable comes first and supplies the text. Next a warning gives caution
// and an error gives fault, with the summary as text if there is one. Ok and info fall through: a
// remote bus then goes by reachability, other kinds by activity. A severity without a summary sets
// the tint alone, so an idle adapter with a bare error is fault but still reads "Idle".
TEST(BusAppearance, TintAndStateTextFollowTheFirstRuleThatApplies) {
  const Case cases[] = {
      {"remote, ok, not contacted", {BusKind::remote, {}, false, {}, BusReachability::unknown}, BusTint::caution,
       "Not contacted yet"},
      {"remote reachable idle", {BusKind::remote, {}, false, {}, BusReachability::reachable}, BusTint::active,
       "Reachable"},
      {"remote reachable on bus", {BusKind::remote, {}, true, {}, BusReachability::reachable}, BusTint::active,
       "On bus"},
      {"remote unreachable without reason", {BusKind::remote, {}, false, {}, BusReachability::unreachable},
       BusTint::fault, "Unreachable"},
      {"remote unreachable but active", {BusKind::remote, {}, true, {}, BusReachability::unreachable},
       BusTint::fault, "Unreachable"},
      {"reason beats health and activity",
       {BusKind::adapter, {Severity::warning, "hot"}, true, "cable pulled", BusReachability::reachable},
       BusTint::fault, "cable pulled"},
      {"empty reason still counts", {BusKind::virtualBus, {}, true, "", BusReachability::reachable}, BusTint::fault,
       ""},
      {"warning without summary", {BusKind::adapter, {Severity::warning, {}}, true, {}, BusReachability::reachable},
       BusTint::caution, "On bus"},
      {"warning with summary", {BusKind::adapter, {Severity::warning, "passive"}, true, {}, BusReachability::reachable},
       BusTint::caution, "passive"},
      {"info summary is not shown", {BusKind::adapter, {Severity::info, "fyi"}, false, {}, BusReachability::reachable},
       BusTint::idle, "Idle"},
      {"info remote follows reachability",
       {BusKind::remote, {Severity::info, "fyi"}, false, {}, BusReachability::unknown}, BusTint::caution,
       "Not contacted yet"},
      {"remote error with summary", {BusKind::remote, {Severity::error, "Bus off"}, false, {}, BusReachability::reachable},
       BusTint::fault, "Bus off"},
      {"error without summary", {BusKind::adapter, {Severity::error, {}}, false, {}, BusReachability::reachable},
       BusTint::fault, "Idle"},
      {"idle virtual", {BusKind::virtualBus, {}, false, {}, BusReachability::reachable}, BusTint::idle, "Idle"},
      {"active adapter", {BusKind::adapter, {}, true, {}, BusReachability::reachable}, BusTint::active, "On bus"},
      {"adapter ignores reachability", {BusKind::adapter, {}, false, {}, BusReachability::unreachable}, BusTint::idle,
       "Idle"},
  };
  // Tint and text are checked on the same record because they must agree on which rule won. EXPECT
  // lets the remaining rows run after a failure.
  for (const auto& c : cases) {
    EXPECT_EQ(BusAppearance::tint(c.bus), c.tint) << c.what;
    EXPECT_EQ(BusAppearance::stateDescription(c.bus), c.text) << c.what;
  }
}

TEST(BusAppearance, SymbolsAreDrawnForEveryKind) {
  EXPECT_EQ(BusAppearance::symbol(BusKind::adapter), "cable.connector");
  EXPECT_EQ(BusAppearance::symbol(BusKind::virtualBus), "app.connected.to.app.below.fill");
  EXPECT_EQ(BusAppearance::symbol(BusKind::remote), "network");
  // Ties the two classes together: a kind added to allBusKinds whose symbol has no drawing fails
  // here.
  for (const auto kind : allBusKinds) EXPECT_TRUE(BusGlyphs::knows(BusAppearance::symbol(kind)));
  EXPECT_TRUE(BusGlyphs::knows("checkmark"));
  // Shows that knows() can also answer no; without this the checks above would pass if it accepted
  // any name.
  EXPECT_FALSE(BusGlyphs::knows("star"));
}

// The share of pixels that carry any colour.
double inkCoverage(const QPixmap& pixmap) {
  // One fixed format gives the same alpha layout whatever format the pixmap uses itself.
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  int inked = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
  // The cast comes before the division, which would otherwise cut the share to 0 or 1. For
  // example, 256 inked pixels of 32 by 32 give 256 / 1024 = 0.25. An empty image would give 0 / 0,
  // which equals nothing, so a null pixmap fails the checks too.
  return double(inked) / (image.width() * image.height());
}

TEST(BusGlyphs, EachSymbolIsADistinctPictureInTheGivenColour) {
  // Qt needs a GUI application object before a QPixmap is made, so this has to come first.
  PellixUITesting::testApp();
  std::vector<QImage> images;
  for (const char* symbol : {"cable.connector", "app.connected.to.app.below.fill", "network", "checkmark"}) {
    // Size 16 at a pixel ratio of 2.0 makes 32 device pixels, and width() counts device pixels.
    const QPixmap pixmap = BusGlyphs::pixmap(symbol, QColor(255, 0, 0), 16, 2.0);
    EXPECT_EQ(pixmap.width(), 32) << symbol;
    const double coverage = inkCoverage(pixmap);
    // Of 1024 pixels, at least 52 and at most 819 must carry ink. This catches a blank picture as
    // well as a filled square.
    EXPECT_GT(coverage, 0.05) << symbol;
    EXPECT_LT(coverage, 0.8) << symbol;
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    bool onlyRed = true;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QRgb px = image.pixel(x, y);
        // Judges opaque pixels only. Partly transparent edge pixels can pick up rounding in their
        // colour channels.
        if (qAlpha(px) == 255 && (qGreen(px) != 0 || qBlue(px) != 0)) onlyRed = false;
      }
    EXPECT_TRUE(onlyRed) << symbol;
    // Compares with the pictures collected so far, and the current one is added afterwards, so
    // each pair is compared once and no picture meets itself.
    for (const auto& other : images) EXPECT_NE(image, other) << symbol;
    images.push_back(image);
  }
  // An unknown name gives a blank pixmap that still has a size, not a null one.
  EXPECT_EQ(inkCoverage(BusGlyphs::pixmap("no.such.symbol", Qt::black, 16)), 0.0);
}

TEST(BusPalette, NamedTextColoursHaveTheirLightAndDarkValues) {
  // Reduces a colour to its 8-bit channels, because QColor's own equality also compares alpha and
  // the colour model.
  auto rgb = [](const QColor& c) { return std::array<int, 3>{c.red(), c.green(), c.blue()}; };
  EXPECT_EQ(rgb(BusPalette::warningProseColor(ColorScheme::dark)), (std::array<int, 3>{255, 199, 107}));
  EXPECT_EQ(rgb(BusPalette::warningProseColor(ColorScheme::light)), (std::array<int, 3>{153, 79, 0}));
  EXPECT_EQ(rgb(BusPalette::errorProseColor(ColorScheme::dark)), (std::array<int, 3>{255, 143, 133}));
  EXPECT_EQ(rgb(BusPalette::errorProseColor(ColorScheme::light)), (std::array<int, 3>{179, 23, 18}));
}

TEST(BusPalette, ColoursFollowTheSurroundings) {
  // The two palettes are given different window and window text colours and nothing else, so those
  // must be enough for scheme() to tell them apart.
  QPalette light;
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::WindowText, Qt::black);
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  dark.setColor(QPalette::WindowText, Qt::white);
  EXPECT_EQ(BusPalette::scheme(light), ColorScheme::light);
  EXPECT_EQ(BusPalette::scheme(dark), ColorScheme::dark);

  // Ok and info use the palette's own text colour, while warning and error use the fixed prose
  // colours for the scheme found in the palette.
  EXPECT_EQ(BusPalette::proseColor(Severity::ok, light), QColor(Qt::black));
  EXPECT_EQ(BusPalette::proseColor(Severity::info, dark), QColor(Qt::white));
  EXPECT_EQ(BusPalette::proseColor(Severity::warning, dark), BusPalette::warningProseColor(ColorScheme::dark));
  EXPECT_EQ(BusPalette::proseColor(Severity::error, light), BusPalette::errorProseColor(ColorScheme::light));

  // Tints are green, orange and red; idle is the text colour made fainter.
  const QColor active = BusPalette::color(BusTint::active, light);
  const QColor caution = BusPalette::color(BusTint::caution, light);
  const QColor fault = BusPalette::color(BusTint::fault, light);
  // The tints are checked by how their channels compare, not by exact values, so a shade can be
  // adjusted as long as the hue stays recognisable.
  EXPECT_GT(active.green(), active.red());
  EXPECT_GT(caution.red(), caution.green());
  EXPECT_GT(caution.green(), caution.blue());
  EXPECT_GT(fault.red(), fault.green() * 2);
  const QColor idle = BusPalette::color(BusTint::idle, dark);
  EXPECT_EQ(idle.rgb() & 0xFFFFFF, QColor(Qt::white).rgb() & 0xFFFFFF);
  EXPECT_LT(idle.alpha(), 255);
  // Each tint has to react to the palette; one constant colour for both schemes fails.
  for (const auto tint : allBusTints) EXPECT_NE(BusPalette::color(tint, light), BusPalette::color(tint, dark));
}

}  // namespace
