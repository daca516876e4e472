"""The surface of _robot without a running middleware: types, methods,
argument forms, and the exceptions and texts of bad calls.

Nothing here starts the middleware, so these run in the test process itself
(freeing a robot object there only shuts down a middleware that never ran).
"""
import math

import pytest

import _robot
from kestsdk.datatypes.DiagnosticValue import DiagnosticValue
from kestsdk.datatypes.ImuData import ImuData
from kestsdk.datatypes.RobotCmd import RobotCmd
from kestsdk.datatypes.RobotState import RobotState
from kestsdk.datatypes.SensorJoy import SensorJoy


def make_cmd(n=6, **changes):
    cmd = RobotCmd()
    cmd.stamp = 1
    cmd.mode = [0] * n
    for name in ("q", "dq", "tau", "Kp", "Kd"):
        setattr(cmd, name, [0.0] * n)
    for name, value in changes.items():
        setattr(cmd, name, value)
    return cmd


def make_state(n=6, **changes):
    state = RobotState()
    state.stamp = 1
    state.tau, state.q, state.dq = [0.0] * n, [0.0] * n, [0.0] * n
    for name, value in changes.items():
        setattr(state, name, value)
    return state


def make_imu(**changes):
    imu = ImuData()
    imu.stamp = 1
    for name, value in changes.items():
        setattr(imu, name, value)
    return imu


def make_joy(**changes):
    joy = SensorJoy()
    joy.stamp = 1
    joy.axes = [0.5, -0.5]
    joy.buttons = [0, 1]
    for name, value in changes.items():
        setattr(joy, name, value)
    return joy


@pytest.fixture
def sut():
    return _robot.RobotNative("PointFoot", False)


@pytest.fixture
def sim():
    return _robot.RobotNative("PointFoot", True)


# --- module and types -------------------------------------------------------

def test_module_offers_three_types_and_no_functions():
    public = sorted(name for name in dir(_robot) if not name.startswith("__"))
    assert public == ["JoystickNative", "RateNative", "RobotNative"]


@pytest.mark.parametrize("attr, name, doc", [
    ("RobotNative", "_robot.RobotNative", "Robot objects"),
    ("RateNative", "_robot.Rate", "_robot.Rate"),
    ("JoystickNative", "_robot.JoystickNative", "_robot.Joystick"),
])
def test_type_names_and_docs(attr, name, doc):
    sut = getattr(_robot, attr)
    assert sut.__module__ + "." + sut.__qualname__ == name
    assert sut.__doc__ == doc


@pytest.mark.parametrize("attr", ["RobotNative", "RateNative", "JoystickNative"])
def test_types_cannot_be_subclassed(attr):
    with pytest.raises(TypeError):
        type("Sub", (getattr(_robot, attr),), {})


@pytest.mark.parametrize("cls, method, doc", [
    ("RobotNative", "init", "Robot_init"),
    ("RobotNative", "getMotorNumber", "Robot_getMotorNumber"),
    ("RobotNative", "subscribeImuData", "subscribeImuData function"),
    ("RobotNative", "subscribeRobotState", "subscribeRobotState function"),
    ("RobotNative", "publishRobotCmd", "publishRobotCmd function"),
    ("RobotNative", "subscribeSensorJoy", "subscribeSensorJoy function"),
    ("RobotNative", "subscribeDiagnosticValue", "subscribeDiagnosticValue function"),
    ("RobotNative", "setRobotLightEffect", "setRobotLightEffect function"),
    ("RobotNative", "subscribeRobotCmdForSim", "subscribeRobotCmdForSim function"),
    ("RobotNative", "publishRobotStateForSim", "publishRobotStateForSim function"),
    ("RobotNative", "publishImuDataForSim", "publishImuDataForSim function"),
    ("RateNative", "sleep", "Rate_sleep"),
    ("RateNative", "reset", "Rate_reset"),
    ("JoystickNative", "init", "Joystick_init"),
    ("JoystickNative", "publishSensorJoy", "publishSensorJoy function"),
])
def test_method_docs(cls, method, doc):
    assert getattr(getattr(_robot, cls), method).__doc__ == doc


# --- RobotNative construction -----------------------------------------------

@pytest.mark.parametrize("robot_type, sim_flag, motors", [
    ("PointFoot", False, 6),
    ("PointFoot", True, 6),
    ("PointFoot", 1, 6),
    ("PointFoot", [0], 6),
    ("PointFoot", 0, 6),
    ("Wheellegged", False, 16),
    ("Wheellegged", True, 16),
])
def test_motor_number_before_init(robot_type, sim_flag, motors):
    sut = _robot.RobotNative(robot_type, sim_flag)
    assert sut.getMotorNumber() == motors
    assert sut.getMotorNumber(1, "ignored") == motors


def test_keyword_arguments_to_the_constructor_are_ignored():
    sut = _robot.RobotNative("Wheellegged", False, sim=True)
    assert sut.getMotorNumber() == 16


@pytest.mark.parametrize("robot_type", ["pointfoot", "POINTFOOT", "Wheel", "", "PointFoot "])
def test_unknown_robot_type_raises_value_error(robot_type):
    with pytest.raises(ValueError, match="unknown robot type"):
        _robot.RobotNative(robot_type, False)


@pytest.mark.parametrize("args", [(), ("PointFoot",), (5, False), (b"PointFoot", False),
                                  ("PointFoot", False, 1)])
def test_constructor_arguments_that_do_not_parse_raise_type_error(args):
    with pytest.raises(TypeError):
        _robot.RobotNative(*args)


def test_embedded_nul_in_robot_type_is_refused():
    with pytest.raises(ValueError):
        _robot.RobotNative("PointFoot\0", False)


@pytest.mark.parametrize("call", [
    lambda r: r.init("127.0.0.1"),
    lambda r: r.getMotorNumber(),
    lambda r: r.publishRobotCmd(make_cmd()),
    lambda r: r.publishRobotStateForSim(make_state()),
    lambda r: r.publishImuDataForSim(make_imu()),
    lambda r: r.setRobotLightEffect(1),
])
def test_object_without_robot_refuses_calls_that_reach_the_sdk(call):
    sut = _robot.RobotNative.__new__(_robot.RobotNative)
    with pytest.raises(RuntimeError, match="has no robot"):
        call(sut)


def test_failed_reinit_leaves_object_without_robot():
    sut = _robot.RobotNative("PointFoot", False)
    with pytest.raises(ValueError):
        sut.__init__("Nope", False)
    with pytest.raises(RuntimeError):
        sut.getMotorNumber()


# --- subscribe... -----------------------------------------------------------

SUBSCRIBERS = ["subscribeImuData", "subscribeRobotState", "subscribeSensorJoy",
               "subscribeDiagnosticValue", "subscribeRobotCmdForSim"]


@pytest.mark.parametrize("method", SUBSCRIBERS)
@pytest.mark.parametrize("callable_", [print, lambda s: None, RobotCmd, type("C", (), {"__call__": lambda self, s: None})()])
def test_subscribe_accepts_callables(sut, method, callable_):
    assert getattr(sut, method)(callable_) is True


@pytest.mark.parametrize("method", SUBSCRIBERS)
@pytest.mark.parametrize("bad", [5, None, "f", [print]])
def test_subscribe_refuses_what_is_not_callable(sut, method, bad):
    with pytest.raises(TypeError) as info:
        getattr(sut, method)(bad)
    assert str(info.value) == "%s parameter must be callable" % method


@pytest.mark.parametrize("method", SUBSCRIBERS)
def test_subscribe_without_argument_raises_parse_error(sut, method):
    with pytest.raises(TypeError, match=method):
        getattr(sut, method)()


@pytest.mark.parametrize("method", SUBSCRIBERS)
def test_subscribe_works_on_object_without_robot(method):
    sut = _robot.RobotNative.__new__(_robot.RobotNative)
    assert getattr(sut, method)(print) is True


@pytest.mark.parametrize("method, args", [
    ("subscribeImuData", ()),
    ("init", ()),
    ("setRobotLightEffect", ()),
])
def test_methods_refuse_keyword_arguments(sut, method, args):
    with pytest.raises(TypeError):
        getattr(sut, method)(*args, x=1)


# --- publish methods: argument forms and texts -------------------------------

PUBLISHERS = [
    # method, reader name, good object maker
    ("publishRobotCmd", "RobotCmd", make_cmd),
    ("publishRobotStateForSim", "RobotState", make_state),
    ("publishImuDataForSim", "ImuData", make_imu),
]


@pytest.mark.parametrize("method, name, maker", PUBLISHERS)
@pytest.mark.parametrize("args_of", [lambda good: (), lambda good: (good, good)])
def test_publish_with_wrong_argument_count_raises_parse_text(sut, method, name, maker, args_of):
    with pytest.raises(TypeError) as info:
        getattr(sut, method)(*args_of(maker()))
    assert str(info.value) == "Failed to parse '%s' arguments" % name


@pytest.mark.parametrize("method, name, maker", PUBLISHERS)
@pytest.mark.parametrize("wrong", [None, 5, {}, DiagnosticValue(), SensorJoy()])
def test_publish_with_wrong_class_raises_type_text(sut, method, name, maker, wrong):
    with pytest.raises(TypeError) as info:
        getattr(sut, method)(wrong)
    assert str(info.value) == "Argument must be of type %s" % name


def test_robot_state_passed_as_command_raises_command_type_text(sut):
    with pytest.raises(TypeError, match="^Argument must be of type RobotCmd$"):
        sut.publishRobotCmd(make_state())


@pytest.mark.parametrize("method, name, maker", PUBLISHERS)
def test_publish_accepts_subclass_instances(sut, method, name, maker):
    good = maker()
    subclass = type("Sub" + name, (type(good),), {})
    sub = subclass()
    sub.__dict__.update(good.__dict__)
    assert getattr(sut, method)(sub) is True


@pytest.mark.parametrize("method, name, maker", PUBLISHERS)
def test_missing_stamp_is_reported_before_any_list(sut, method, name, maker):
    obj = maker()
    del obj.stamp
    for attr in list(vars(obj)):
        delattr(obj, attr)  # the lists are gone too: the stamp must be named first
    with pytest.raises(AttributeError) as info:
        getattr(sut, method)(obj)
    assert str(info.value) == "Failed to get 'stamp' attribute"


def list_text(attr):
    return "Failed to get '%s' attribute or invalid format" % attr


@pytest.mark.parametrize("method, maker, attr", [
    ("publishRobotCmd", make_cmd, a) for a in ("mode", "q", "dq", "tau", "Kp", "Kd")
] + [
    ("publishRobotStateForSim", make_state, a) for a in ("q", "dq", "tau")
] + [
    ("publishImuDataForSim", make_imu, a) for a in ("acc", "gyro", "quat")
])
@pytest.mark.parametrize("bad", ["missing", (0.0,) * 16, "abc", None, 3.0, range(16)])
def test_list_attribute_missing_or_not_a_list(sut, method, maker, attr, bad):
    obj = maker()
    if bad == "missing":
        delattr(obj, attr)
    else:
        setattr(obj, attr, bad)
    with pytest.raises(AttributeError) as info:
        getattr(sut, method)(obj)
    assert str(info.value) == list_text(attr)


@pytest.mark.parametrize("order, first", [
    (("mode", "q", "dq", "tau", "Kp", "Kd"), "mode"),
    (("q", "dq", "tau", "Kp", "Kd"), "q"),
    (("dq", "tau", "Kp", "Kd"), "dq"),
    (("tau", "Kp", "Kd"), "tau"),
    (("Kp", "Kd"), "Kp"),
])
def test_command_lists_are_read_in_order(sut, order, first):
    cmd = make_cmd(**{name: () for name in order})
    with pytest.raises(AttributeError, match="'%s'" % first):
        sut.publishRobotCmd(cmd)


@pytest.mark.parametrize("attr, size", [("acc", 3), ("gyro", 3), ("quat", 4)])
def test_imu_list_shorter_than_its_array_is_refused(sim, attr, size):
    with pytest.raises(AttributeError) as info:
        sim.publishImuDataForSim(make_imu(**{attr: [1.0] * (size - 1)}))
    assert str(info.value) == list_text(attr)


@pytest.mark.parametrize("attr", ["acc", "gyro", "quat"])
def test_imu_list_longer_than_its_array_is_accepted(sim, attr):
    assert sim.publishImuDataForSim(make_imu(**{attr: [1.0] * 50})) is True


def test_list_subclass_is_accepted(sut):
    class Floats(list):
        pass
    assert sut.publishRobotCmd(make_cmd(q=Floats([0.0] * 6))) is True


# --- publish methods: values that cannot be carried --------------------------

@pytest.mark.parametrize("stamp, error", [
    (-1, OverflowError),
    (2 ** 64, OverflowError),
    (2 ** 70, OverflowError),
    (1.5, TypeError),
    ("1", TypeError),
    (None, TypeError),
])
@pytest.mark.parametrize("method, maker", [
    ("publishRobotCmd", make_cmd),
    ("publishRobotStateForSim", make_state),
    ("publishImuDataForSim", make_imu),
])
def test_stamp_that_does_not_fit_raises(sut, method, maker, stamp, error):
    with pytest.raises(error):
        getattr(sut, method)(maker(stamp=stamp))


@pytest.mark.parametrize("stamp", [0, 1, 2 ** 32 + 5, 4294967295999999999, 2 ** 63, 2 ** 64 - 1, True])
def test_stamps_within_64_bits_are_accepted(sut, stamp):
    assert sut.publishRobotCmd(make_cmd(stamp=stamp)) is True


@pytest.mark.parametrize("element, error", [
    (math.nan, ValueError),
    (math.inf, OverflowError),
    (-math.inf, OverflowError),
    (2.0 ** 31, OverflowError),
    (-(2.0 ** 31) - 1, OverflowError),
    (2 ** 31, OverflowError),
    (10 ** 400, OverflowError),
    ("1", TypeError),
    (None, TypeError),
    ([1], TypeError),
])
def test_mode_element_that_an_int_cannot_hold_raises(sut, element, error):
    with pytest.raises(error):
        sut.publishRobotCmd(make_cmd(mode=[0, 0, element, 0, 0, 0]))


@pytest.mark.parametrize("mode", [[300, -1, 2.9, True, -2.9, 255],
                                  [2 ** 31 - 1, -(2 ** 31), 2147483647.9, -2147483648.9, 0.0, -0.0]])
def test_mode_elements_within_int_range_are_accepted(sut, mode):
    assert sut.publishRobotCmd(make_cmd(mode=mode)) is True


@pytest.mark.parametrize("attr", ["q", "dq", "tau", "Kp", "Kd"])
@pytest.mark.parametrize("element, error", [("x", TypeError), (None, TypeError), (10 ** 400, OverflowError),
                                            (1j, TypeError)])
def test_float_element_without_number_conversion_raises(sut, attr, element, error):
    with pytest.raises(error):
        sut.publishRobotCmd(make_cmd(**{attr: [0.0, element, 0.0, 0.0, 0.0, 0.0]}))


def test_float_elements_may_be_ints_bools_and_objects_with_float():
    class Half:
        def __float__(self):
            return 0.5
    sut = _robot.RobotNative("PointFoot", False)
    assert sut.publishRobotCmd(make_cmd(q=[1, True, Half(), 1e300, math.nan, -math.inf])) is True


def test_element_conversion_that_empties_the_list_is_safe(sut):
    q = [0.0] * 6

    class Shrinks:
        def __float__(self):
            q.clear()
            return 1.0
    q[0] = Shrinks()
    assert sut.publishRobotCmd(make_cmd(q=q)) is True


def test_imu_element_conversion_that_empties_the_list_is_refused(sim):
    acc = [0.0] * 3

    class Shrinks:
        def __float__(self):
            acc.clear()
            return 1.0
    acc[0] = Shrinks()
    with pytest.raises(AttributeError, match="'acc'"):
        sim.publishImuDataForSim(make_imu(acc=acc))


def test_exception_of_an_element_conversion_propagates(sut):
    class Broken:
        def __float__(self):
            raise KeyError("broken element")
    with pytest.raises(KeyError, match="broken element"):
        sut.publishRobotCmd(make_cmd(dq=[Broken()] * 6))


def test_empty_and_long_lists_are_accepted_by_the_module(sut):
    assert sut.publishRobotCmd(make_cmd(n=0)) is True
    assert sut.publishRobotCmd(make_cmd(n=100000)) is True


# --- other RobotNative methods ----------------------------------------------

@pytest.mark.parametrize("robot_type, sim_flag", [("Wheellegged", False), ("PointFoot", True),
                                                  ("Wheellegged", True)])
def test_light_effect_on_robots_without_lights_is_false(robot_type, sim_flag):
    sut = _robot.RobotNative(robot_type, sim_flag)
    assert sut.setRobotLightEffect(3) is False


def test_light_effect_before_init_is_false(sut):
    assert sut.setRobotLightEffect(0) is False


@pytest.mark.parametrize("args, error", [(("x",), TypeError), ((), TypeError), ((2 ** 40,), OverflowError),
                                         ((1.5,), TypeError)])
def test_light_effect_argument_forms(sut, args, error):
    with pytest.raises(error):
        sut.setRobotLightEffect(*args)


@pytest.mark.parametrize("args", [(), (5,), (None,), ("a", "b")])
def test_init_argument_forms(sut, args):
    with pytest.raises(TypeError):
        sut.init(*args)


# --- JoystickNative without a middleware -------------------------------------

def test_joystick_accepts_any_constructor_arguments():
    assert _robot.JoystickNative(1, "two", three=3) is not None


def test_joystick_publish_without_init_is_true():
    sut = _robot.JoystickNative()
    assert sut.publishSensorJoy(make_joy()) is True


@pytest.mark.parametrize("args, error, text", [
    ((), TypeError, "Failed to parse 'SensorJoy' arguments"),
    ((make_joy(), make_joy()), TypeError, "Failed to parse 'SensorJoy' arguments"),
    ((make_cmd(),), TypeError, "Argument must be of type SensorJoy"),
    ((make_joy(axes=(0.0,)),), AttributeError, "Failed to get 'axes' attribute or invalid format"),
    ((make_joy(buttons=None),), AttributeError, "Failed to get 'buttons' attribute or invalid format"),
    ((make_joy(stamp=-5),), OverflowError, None),
    ((make_joy(buttons=[2 ** 31]),), OverflowError, None),
    ((make_joy(buttons=[-(2 ** 31) - 1]),), OverflowError, None),
    ((make_joy(buttons=[1.0]),), TypeError, None),
    ((make_joy(axes=["a"]),), TypeError, None),
])
def test_joystick_publish_errors(args, error, text):
    sut = _robot.JoystickNative()
    with pytest.raises(error) as info:
        sut.publishSensorJoy(*args)
    if text is not None:
        assert str(info.value) == text


def test_joystick_missing_stamp():
    joy = make_joy()
    del joy.stamp
    with pytest.raises(AttributeError, match="^Failed to get 'stamp' attribute$"):
        _robot.JoystickNative().publishSensorJoy(joy)


@pytest.mark.parametrize("buttons", [[2 ** 31 - 1, -(2 ** 31), True, 0]])
def test_joystick_buttons_within_32_bits_are_accepted(buttons):
    assert _robot.JoystickNative().publishSensorJoy(make_joy(buttons=buttons)) is True


def test_joystick_init_argument_forms():
    with pytest.raises(TypeError):
        _robot.JoystickNative().init()
    with pytest.raises(TypeError):
        _robot.JoystickNative().init(5)
