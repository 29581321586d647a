/*
 * Checks the card stack's layout functions and its spring motion. The layout half passes a card
 * index, a card count and a fractional stack position to transform, verticalOffset, zIndex, scale,
 * dragPosition and settledIndex, and compares the results with fixed tables. The spring half
 * drives Spring and SpringAnimator with fixed time steps and checks that each lands exactly on its
 * target with zero velocity. QTest runs each slot that has a matching _data function once per row
 * of that function.
 */
#include "CardStackLayout.h"
#include "SpringAnimator.h"
#include "TestSupport.h"

#include <QSignalSpy>
#include <QTest>
#include <cmath>

using namespace CardStackLayout;

// Only the private slots are run as tests, in the order they are declared, after initTestCase.
class CardStackMotionTest : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls this once before any other slot, so every row below runs under the pinned
    // environment.
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    void restingTransforms_data();
    void restingTransforms();
    void passingCardIsThrownUpAndMovesBehind();
    void lastCardNeverTakesTheThrow();
    void farCardsKeepTheFloorScale();
    void settling_data();
    void settling();

    void springReachesTargetForEachDamping_data();
    void springReachesTargetForEachDamping();
    void retargetKeepsVelocity();
    void animatorStopsWhenEverySpringRests();
};

// Each row places one card of a five-card stack resting at position 2 and gives its expected
// offset, scale, rotation and stacking order.
void CardStackMotionTest::restingTransforms_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("mobile");
    QTest::addColumn<double>("offset");
    QTest::addColumn<double>("scaleValue");
    QTest::addColumn<double>("degrees");
    QTest::addColumn<double>("z");

    // At rest on index 2 of 5 cards.
    QTest::newRow("front") << 2 << false << 0.0 << 1.0 << 0.0 << 3.0;
    // One card ahead of the front card it sits 100 points down, at scale 0.9 and tilted 2 degrees.
    // Each further step adds another 100 points, takes 0.1 off the scale and adds 2 degrees. Cards
    // ahead count z down 3, 2, 1, while cards behind get -4 and -5, so they sit under every
    // following card.
    QTest::newRow("next") << 3 << false << 100.0 << 0.9 << 2.0 << 2.0;
    QTest::newRow("second next") << 4 << false << 200.0 << 0.8 << 4.0 << 1.0;
    QTest::newRow("previous") << 1 << false << -100.0 << 0.9 << -2.0 << -4.0;
    QTest::newRow("second previous") << 0 << false << -200.0 << 0.8 << -4.0 << -5.0;
    // The narrow layout stretches each offset by 1.5 (100 to 150, 200 to 300), while scale,
    // rotation and z match the wide rows.
    QTest::newRow("narrow next") << 3 << true << 150.0 << 0.9 << 2.0 << 2.0;
    QTest::newRow("narrow second next") << 4 << true << 300.0 << 0.8 << 4.0 << 1.0;
    QTest::newRow("narrow previous") << 1 << true << -150.0 << 0.9 << -2.0 << -4.0;
    QTest::newRow("narrow second previous") << 0 << true << -300.0 << 0.8 << -4.0 << -5.0;
}

void CardStackMotionTest::restingTransforms()
{
    QFETCH(int, index);
    QFETCH(bool, mobile);
    QFETCH(double, offset);
    QFETCH(double, scaleValue);
    QFETCH(double, degrees);
    QFETCH(double, z);

    // Five cards with the stack resting exactly on index 2.
    const Transform t = transform(index, 5, 2.0, mobile);
    QCOMPARE(t.verticalOffset, offset);
    // Only scale is compared fuzzily, because 0.9 and 0.8 have no exact binary form.
    QVERIFY(qFuzzyCompare(t.scale, scaleValue));
    QCOMPARE(t.rotationDegrees, degrees);
    QCOMPARE(t.z, z);
}

void CardStackMotionTest::passingCardIsThrownUpAndMovesBehind()
{
    // Halfway past card 2, the plain offset (2 - 2.5) * 100 would be -50. The passing card is
    // instead thrown to -750, and to -1125 (1.5 times as far) in the narrow layout.
    QCOMPARE(verticalOffset(2, 5, 2.5, false), -750.0);
    QCOMPARE(verticalOffset(2, 5, 2.5, true), -1125.0);
    // At 2.5 the passing card is still in front; by 2.51 its z is negative and below card 3's, so
    // it has moved behind.
    QVERIFY(zIndex(2, 5, 2.5) > 0);
    QVERIFY(zIndex(2, 5, 2.51) < zIndex(3, 5, 2.51));
    QVERIFY(zIndex(2, 5, 2.51) < 0);
    // Just before 0.99 the throw comes back down, then falls back to the plain offset.
    QVERIFY(std::abs(verticalOffset(2, 5, 2.98999, false) + 46.6) < 0.5);
    // At 2.99 the throw is over and the offset is the plain (2 - 2.99) * 100 = -99.
    QCOMPARE(verticalOffset(2, 5, 2.99, false), (2 - 2.99) * 100.0);
    QCOMPARE(verticalOffset(2, 5, 2.0, false), 0.0);
}

void CardStackMotionTest::lastCardNeverTakesTheThrow()
{
    // A drag beyond the last card moves it up linearly.
    QCOMPARE(verticalOffset(4, 5, 4.5, false), -50.0);
    // At 4.9 the last card is still on the same line: (4 - 4.9) * 100 = -90.
    QCOMPARE(verticalOffset(4, 5, 4.9, false), (4 - 4.9) * 100.0);
}

void CardStackMotionTest::farCardsKeepTheFloorScale()
{
    // Ten cards from position 10, on either side, sit at the 0.01 floor. Nine away (index 19) is
    // still above it.
    QCOMPARE(scale(20, 10.0), 0.01);
    QCOMPARE(scale(0, 10.0), 0.01);
    QVERIFY(scale(19, 10.0) > 0.01);
}

// Each row starts from card index previous, adds a finger translation and a predicted end
// translation, and names the card the stack should settle on. Positive values drag down, toward
// lower indices.
void CardStackMotionTest::settling_data()
{
    QTest::addColumn<double>("previous");
    QTest::addColumn<double>("translation");
    QTest::addColumn<double>("predicted");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("expected");

    // A prediction no larger than 150 in size is not a flick, so the card nearest the dragged
    // position is chosen.
    QTest::newRow("slow drag of 100 down settles back") << 2.0 << 100.0 << 120.0 << 5 << 2;
    QTest::newRow("long drag, small prediction, nearest card") << 2.0 << -170.0 << -140.0 << 5 << 3;
    // A flick moves exactly one card from previous in the prediction's direction, however far the
    // finger went, as the 600-point row shows.
    QTest::newRow("flick down moves one card back") << 3.0 << 30.0 << 400.0 << 5 << 2;
    QTest::newRow("flick down after 600 points still one card") << 3.0 << 600.0 << 900.0 << 5 << 2;
    QTest::newRow("flick up moves one card on") << 1.0 << -20.0 << -200.0 << 5 << 2;
    // At either end a flick outward, or a long slow drag past the end, stays on the end card.
    QTest::newRow("flick down at the first card stays") << 0.0 << 50.0 << 300.0 << 5 << 0;
    QTest::newRow("flick up at the last card stays") << 4.0 << -50.0 << -300.0 << 5 << 4;
    QTest::newRow("slow drag past the first card") << 0.0 << 400.0 << 140.0 << 5 << 0;
    QTest::newRow("slow drag past the last card") << 4.0 << -450.0 << -100.0 << 5 << 4;
    // The boundary is exclusive: a prediction of exactly 150 settles back on card 2.
    QTest::newRow("prediction of exactly 150 is no flick") << 2.0 << 20.0 << 150.0 << 5 << 2;
}

void CardStackMotionTest::settling()
{
    QFETCH(double, previous);
    QFETCH(double, translation);
    QFETCH(double, predicted);
    QFETCH(int, count);
    QFETCH(int, expected);

    // dragPosition turns the starting index and the finger translation into a fractional stack
    // position. settledIndex then resolves that position together with the prediction.
    const double position = dragPosition(previous, translation);
    QCOMPARE(settledIndex(previous, position, predicted, count), expected);
}

void CardStackMotionTest::springReachesTargetForEachDamping_data()
{
    QTest::addColumn<double>("mass");
    QTest::addColumn<double>("stiffness");
    QTest::addColumn<double>("damping");

    // Damping ratios, computed below as c / (2 * sqrt(k * m)): 40 / 34.64 = 1.15 (overdamped), 25
    // / 26.08 = 0.96 (underdamped), 20 / 20 = 1.0 (critical).
    QTest::newRow("overdamped (card steps)") << 1.0 << 300.0 << 40.0;
    QTest::newRow("underdamped (card faces)") << 1.0 << 170.0 << 25.0;
    QTest::newRow("critical") << 1.0 << 100.0 << 20.0;
    const SpringParameters drag = SpringParameters::response(0.15, 0.85);
    // Built from a response and a damping fraction rather than raw constants, so its ratio is
    // whatever response derives.
    QTest::newRow("drag follow") << drag.mass << drag.stiffness << drag.damping;
}

void CardStackMotionTest::springReachesTargetForEachDamping()
{
    QFETCH(double, mass);
    QFETCH(double, stiffness);
    QFETCH(double, damping);

    Spring spring(0.0);
    spring.animateTo(100.0, SpringParameters::interpolating(mass, stiffness, damping));
    double peak = 0.0;
    int steps = 0;
    // step returns true while the spring still moves. The 600-step cap is 10 seconds at 60 frames
    // per second.
    while (spring.step(1.0 / 60.0) && steps < 600) {
        peak = std::max(peak, spring.value());
        ++steps;
    }
    QVERIFY2(steps < 600, "the spring never came to rest");
    // Exact comparisons: once at rest the spring sits on its target, with zero velocity.
    QCOMPARE(spring.value(), 100.0);
    QCOMPARE(spring.velocity(), 0.0);
    const double zeta = damping / (2.0 * std::sqrt(stiffness * mass));
    // The critical case (zeta exactly 1) falls on the no-overshoot side.
    if (zeta >= 1.0)
        QVERIFY2(peak <= 100.0 + 1e-6, "an overdamped spring overshot");
    else
        QVERIFY2(peak > 100.0, "an underdamped spring did not overshoot");

    // The same motion in large irregular steps stays finite and lands.
    Spring coarse(0.0);
    coarse.animateTo(100.0, SpringParameters::interpolating(mass, stiffness, damping));
    // Alternates 0.2 s and 0.01 s steps for at most 50 steps, ending early once step reports rest.
    // The value must stay finite and within 1000 of zero.
    for (int i = 0; i < 50 && coarse.step(i % 2 ? 0.2 : 0.01); ++i)
        QVERIFY(std::isfinite(coarse.value()) && std::abs(coarse.value()) < 1000.0);
}

void CardStackMotionTest::retargetKeepsVelocity()
{
    // Overdamped, so after five frames the spring is still rising toward 100 with positive
    // velocity.
    const SpringParameters p = SpringParameters::interpolating(1, 300, 40);
    Spring spring(0.0);
    spring.animateTo(100.0, p);
    for (int i = 0; i < 5; ++i)
        spring.step(1.0 / 60.0);
    const double value = spring.value();
    const double velocity = spring.velocity();
    QVERIFY(velocity > 0.0);

    // Retargeting changes only the target: value and velocity are left exactly as they were.
    spring.animateTo(-50.0, p);
    QCOMPARE(spring.value(), value);
    QCOMPARE(spring.velocity(), velocity);
    // Still carried forward for a moment before turning around.
    spring.step(1.0 / 240.0);
    QVERIFY(spring.value() > value);

    // A jump stops the motion.
    spring.setValue(7.0);
    QCOMPARE(spring.velocity(), 0.0);
    // After setValue there is nothing to animate, so the very next step reports rest and leaves
    // the value untouched.
    QVERIFY(!spring.step(1.0 / 60.0));
    QCOMPARE(spring.value(), 7.0);
}

void CardStackMotionTest::animatorStopsWhenEverySpringRests()
{
    SpringAnimator animator;
    // Without the timer, only the advance calls below move the springs, which keeps the frame
    // count deterministic.
    animator.setTimerDriven(false);
    const int a = animator.addSpring(0.0);
    const int b = animator.addSpring(1.0);
    QSignalSpy settled(&animator, &SpringAnimator::settled);
    QSignalSpy frames(&animator, &SpringAnimator::frame);

    animator.animateTo(a, 10.0, SpringParameters::interpolating(1, 300, 40));
    // Spring b already sits at its target, so only spring a needs frames, yet the animator still
    // counts as running.
    animator.animateTo(b, 1.0, SpringParameters::interpolating(1, 300, 40)); // already there
    QVERIFY(animator.isRunning());
    for (int i = 0; i < 300 && animator.isRunning(); ++i)
        animator.advance(1.0 / 60.0);
    QVERIFY(!animator.isRunning());
    // settled fires once, after the last spring comes to rest, not once per spring.
    QCOMPARE(settled.count(), 1);
    QVERIFY(frames.count() > 5);
    QCOMPARE(animator.value(a), 10.0);
    QCOMPARE(animator.value(b), 1.0);

    // With the timer the springs also arrive by themselves.
    animator.setTimerDriven(true);
    animator.animateTo(a, 0.0, SpringParameters::interpolating(1, 300, 40));
    // QTRY_VERIFY turns the event loop until the timer-driven animator stops, or until its default
    // timeout.
    QTRY_VERIFY(!animator.isRunning());
    QCOMPARE(animator.value(a), 0.0);
}

// A GUI-less application: nothing here needs widgets.
QTEST_GUILESS_MAIN(CardStackMotionTest)
#include "tst_card_stack_motion.moc"
