#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QVector>
#include <chrono>

// How a spring moves: mass, stiffness and damping, or the same spring described
// by its response (the period of the undamped oscillation, in seconds) and its
// damping fraction (1 = critically damped).
struct SpringParameters
{
    double mass = 1.0;
    double stiffness = 300.0;
    double damping = 40.0;

    static SpringParameters interpolating(double mass, double stiffness, double damping)
    {
        return {mass, stiffness, damping};
    }
    static SpringParameters response(double response, double dampingFraction, double mass = 1.0);
};

// One value following its target like a damped spring. Moving the target while
// the value is under way keeps the current velocity, so a retargeted animation
// continues smoothly. The step is the exact solution of the damped oscillator,
// so large or irregular frame intervals never make it unstable.
class Spring
{
public:
    explicit Spring(double value = 0.0, double restThreshold = 0.001)
        : m_value(value), m_target(value), m_restThreshold(restThreshold)
    {
    }

    double value() const { return m_value; }
    double target() const { return m_target; }
    double velocity() const { return m_velocity; }
    bool isAtRest() const { return m_atRest; }

    void animateTo(double target, const SpringParameters &parameters);
    // Jumps to the value and stops.
    void setValue(double value);
    // Advances by dt seconds; false once the spring has come to rest on its target.
    bool step(double dt);

private:
    double m_value = 0.0;
    double m_target = 0.0;
    double m_velocity = 0.0;
    double m_restThreshold = 0.001;
    bool m_atRest = true;
    SpringParameters m_parameters;
};

// Drives any number of springs from one frame timer. Springs are addressed by the
// handle addSpring() returns. The timer runs only while a spring moves; frame() is
// emitted after every advance so owners can apply the values.
class SpringAnimator : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds frameInterval{16};
    // A stalled frame never advances the springs by more than this.
    static constexpr double maximumFrameSeconds = 1.0 / 20.0;

    explicit SpringAnimator(QObject *parent = nullptr);

    int addSpring(double value, double restThreshold = 0.001);
    void removeSpring(int handle);

    double value(int handle) const;
    double target(int handle) const;
    double velocity(int handle) const;
    void animateTo(int handle, double target, const SpringParameters &parameters);
    void setValue(int handle, double value);

    bool isRunning() const { return m_running; }

    // Without the timer (tests and benchmarks step the time themselves).
    void setTimerDriven(bool timerDriven);
    void advance(double seconds);

signals:
    void frame();
    void settled();

private:
    void ensureRunning();
    void tick();

    QVector<Spring> m_springs;
    QVector<bool> m_used;
    QVector<int> m_free;
    QTimer m_timer;
    QElapsedTimer m_clock;
    bool m_timerDriven = true;
    bool m_running = false;
};
