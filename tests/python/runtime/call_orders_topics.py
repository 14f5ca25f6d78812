"""The rules of the state machine of call orders (test_call_orders.py) that
drive topics, pools and messages beyond its own table's."""

from call_orders_base import *  # noqa: F401,F403 (the machine's shared names)


class TopicCalls:
    """Rules on topics; the machine's class takes them in."""
