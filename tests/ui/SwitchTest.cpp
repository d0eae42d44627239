/*
 * Drives one switch at a time through its setter, simulated mouse events and the accessibility
 * interface, and checks which of them emit toggled. The setter is silent, while user input and
 * assistive actions report each flip. Size, track position and track colour are read back
 * directly, without showing the widget.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QtTest/QTest>

#include "ui/Switch.h"

TEST(Switch, OnlyTheUserReportsAChange) {
  Switch s;
  QSignalSpy spy(&s, &Switch::toggled);
  s.setOn(true);
  s.setOn(false);
  EXPECT_EQ(spy.count(), 0) << "a value set by the owner is never reported back";
  // The simulated click lands on the widget's centre, so it is given its real size first.
  s.resize(s.sizeHint());
  QTest::mouseClick(&s, Qt::LeftButton);
  ASSERT_EQ(spy.count(), 1);
  // takeFirst also empties the spy, so the count after the next press starts from 0.
  EXPECT_TRUE(spy.takeFirst().at(0).toBool());
  EXPECT_TRUE(s.isOn());
  // A press that ends outside is no click.
  QTest::mousePress(&s, Qt::LeftButton);
  QTest::mouseRelease(&s, Qt::LeftButton, {}, QPoint(200, 200));
  EXPECT_EQ(spy.count(), 0);
  EXPECT_TRUE(s.isOn());
}

TEST(Switch, SmallAndRegularSizes) {
  Switch s;
  EXPECT_EQ(s.sizeHint(), QSize(32, 18));
  s.setControlSize(Switch::Size::regular);
  EXPECT_EQ(s.sizeHint(), QSize(38, 22));
  // In a larger cell the track stays centred at its own size.
  s.resize(84, 44);
  // Centred: (84 - 38) / 2 = 23 and (44 - 22) / 2 = 11.
  EXPECT_EQ(s.track(), QRectF(23, 11, 38, 22));
  EXPECT_NE(s.trackColor(), QColor(Color::aGoldFill));
  s.setOn(true);
  EXPECT_EQ(s.trackColor(), QColor(Color::aGoldFill));
}

TEST(Switch, AssistiveTechnologySeesACheckBoxItCanToggle) {
  Switch s;
  s.setAccessibleName("Each package update: email");
  QSignalSpy spy(&s, &Switch::toggled);
  // Qt owns this interface, so it must not be deleted here.
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&s);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::CheckBox);
  EXPECT_EQ(a->text(QAccessible::Name), "Each package update: email");
  EXPECT_TRUE(a->state().checkable);
  EXPECT_FALSE(a->state().checked);
  ASSERT_NE(a->actionInterface(), nullptr);
  const QStringList actions = a->actionInterface()->actionNames();
  EXPECT_TRUE(actions.contains(QAccessibleActionInterface::toggleAction()));
  EXPECT_TRUE(actions.contains(QAccessibleActionInterface::pressAction()));
  // Each action flips it once, as a click arrives.
  a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  QCoreApplication::processEvents();
  EXPECT_EQ(spy.count(), 1);
  EXPECT_TRUE(a->state().checked);
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  QCoreApplication::processEvents();
  // The spy was not cleared, so 2 means one more signal, and the switch is off again.
  EXPECT_EQ(spy.count(), 2);
  EXPECT_FALSE(a->state().checked);
}
