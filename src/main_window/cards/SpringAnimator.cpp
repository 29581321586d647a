/*
 * Moves values like damped springs, solving the oscillator exactly for each step, and drives many
 * such springs from one frame timer. SpringAnimator holds the springs in a vector addressed by
 * handle, with a used flag per slot and a free list, so addSpring reuses the handles that
 * removeSpring gave back. animateTo starts the timer through ensureRunning. Each tick measures the
 * real elapsed time, caps it, and advances every used spring. When none is still moving, the timer
 * stops and settled follows frame.
 */
#include "SpringAnimator.h"

#include <cmath>
#include <numbers>

SpringParameters SpringParameters::response(double response, double dampingFraction, double mass)
{
    // The stiffness makes the undamped period equal to the response, and the damping scales with
    // the fraction. For example, response 0.5, fraction 1 and mass 1 give omega ≈ 12.57, stiffness
    // ≈ 157.9 and damping ≈ 25.1.
    const double omega = 2.0 * std::numbers::pi / std::max(response, 1e-6);
    return {mass, omega * omega * mass, 2.0 * dampingFraction * omega * mass};
}

void Spring::animateTo(double target, const SpringParameters &parameters)
{
    m_parameters = parameters;
    // The new parameters are kept even here, but a spring already resting on this target stays at
    // rest, so the timer is not woken. The velocity is never reset, so a retarget continues from
    // the current motion.
    if (target == m_target && m_atRest)
        return;
    m_target = target;
    m_atRest = false;
}

void Spring::setValue(double value)
{
    m_value = value;
    m_target = value;
    m_velocity = 0.0;
    m_atRest = true;
}

bool Spring::step(double dt)
{
    if (m_atRest)
        return false;
    if (dt <= 0.0)
        return true;

    // These floors keep the square roots and divisions finite when the parameters are zero, and
    // they treat negative damping as none.
    const double m = std::max(m_parameters.mass, 1e-9);
    const double k = std::max(m_parameters.stiffness, 1e-9);
    const double c = std::max(m_parameters.damping, 0.0);
    const double omega0 = std::sqrt(k / m);
    const double zeta = c / (2.0 * std::sqrt(k * m));
    // The motion is solved around the target, so moving the target only shifts the origin of x0.
    const double x0 = m_value - m_target;
    const double v0 = m_velocity;

    double x = 0.0;
    double v = 0.0;
    // Near zeta = 1 the other branches would divide by omegaD or by r1 - r2, which both approach
    // zero, so the critically damped form is used instead.
    if (std::abs(zeta - 1.0) < 1e-6) {
        const double e = std::exp(-omega0 * dt);
        const double b = v0 + omega0 * x0;
        x = (x0 + b * dt) * e;
        v = (b - omega0 * (x0 + b * dt)) * e;
    } else if (zeta < 1.0) {
        const double omegaD = omega0 * std::sqrt(1.0 - zeta * zeta);
        const double e = std::exp(-zeta * omega0 * dt);
        const double a = x0;
        const double b = (v0 + zeta * omega0 * x0) / omegaD;
        const double cs = std::cos(omegaD * dt);
        const double sn = std::sin(omegaD * dt);
        x = e * (a * cs + b * sn);
        v = e * ((b * omegaD - zeta * omega0 * a) * cs - (a * omegaD + zeta * omega0 * b) * sn);
    } else {
        const double root = std::sqrt(zeta * zeta - 1.0);
        const double r1 = -omega0 * (zeta - root);
        const double r2 = -omega0 * (zeta + root);
        const double c1 = (v0 - r2 * x0) / (r1 - r2);
        const double c2 = x0 - c1;
        const double e1 = std::exp(r1 * dt);
        const double e2 = std::exp(r2 * dt);
        x = c1 * e1 + c2 * e2;
        v = c1 * r1 * e1 + c2 * r2 * e2;
    }

    // With the default threshold of 0.001, the spring snaps exactly onto its target once |x| <
    // 0.001 and |v| < 0.02.
    if (std::abs(x) < m_restThreshold && std::abs(v) < m_restThreshold * 20.0) {
        m_value = m_target;
        m_velocity = 0.0;
        m_atRest = true;
        return false;
    }
    m_value = m_target + x;
    m_velocity = v;
    return true;
}

SpringAnimator::SpringAnimator(QObject *parent) : QObject(parent)
{
    m_timer.setInterval(frameInterval);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SpringAnimator::tick);
}

int SpringAnimator::addSpring(double value, double restThreshold)
{
    if (!m_free.isEmpty()) {
        // The most recently freed handle is reused first.
        const int handle = m_free.takeLast();
        m_springs[handle] = Spring(value, restThreshold);
        m_used[handle] = true;
        return handle;
    }
    m_springs.append(Spring(value, restThreshold));
    m_used.append(true);
    return int(m_springs.size()) - 1;
}

void SpringAnimator::removeSpring(int handle)
{
    if (handle < 0 || handle >= m_springs.size() || !m_used[handle])
        return;
    // advance skips this slot because its used flag is false; setting the value leaves the slot at
    // rest until it is reused.
    m_springs[handle].setValue(0.0);
    m_used[handle] = false;
    m_free.append(handle);
}

double SpringAnimator::value(int handle) const
{
    return m_springs.at(handle).value();
}

double SpringAnimator::target(int handle) const
{
    return m_springs.at(handle).target();
}

double SpringAnimator::velocity(int handle) const
{
    return m_springs.at(handle).velocity();
}

void SpringAnimator::animateTo(int handle, double target, const SpringParameters &parameters)
{
    Spring &spring = m_springs[handle];
    spring.animateTo(target, parameters);
    if (!spring.isAtRest())
        ensureRunning();
}

void SpringAnimator::setValue(int handle, double value)
{
    m_springs[handle].setValue(value);
}

void SpringAnimator::setTimerDriven(bool timerDriven)
{
    m_timerDriven = timerDriven;
    // m_running is left as it is, so manual calls to advance keep stepping the springs.
    if (!timerDriven)
        m_timer.stop();
    else if (m_running)
        ensureRunning();
}

void SpringAnimator::ensureRunning()
{
    if (!m_running) {
        m_running = true;
        m_clock.start();
    }
    if (m_timerDriven && !m_timer.isActive()) {
        // The clock restarts with the timer, so the first tick measures from the timer's start
        // rather than from an earlier manual advance.
        m_clock.start();
        m_timer.start();
    }
}

void SpringAnimator::tick()
{
    // restart() returns milliseconds. After a 200 ms stall, the springs advance by only 0.05 s.
    const double elapsed =
        m_clock.isValid() ? m_clock.restart() / 1000.0 : std::chrono::duration<double>(frameInterval).count();
    advance(std::min(elapsed, maximumFrameSeconds));
}

void SpringAnimator::advance(double seconds)
{
    if (!m_running)
        return;
    bool moving = false;
    for (qsizetype i = 0; i < m_springs.size(); ++i) {
        if (m_used[i] && m_springs[i].step(seconds))
            moving = true;
    }
    if (!moving) {
        m_running = false;
        m_timer.stop();
    }
    // frame is emitted on the last step as well, so owners apply the exact resting values before
    // settled.
    emit frame();
    if (!moving)
        emit settled();
}
