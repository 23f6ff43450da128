"""The process-wide switch for lumo's join optimizer, applied to each model's connection when lumo is loaded."""

_is_lumo_join_enabled = True


def enable_lumo_join(val=True):
    """Turn lumo's join optimizer on or off for the connections of models whose extension loads afterwards."""
    global _is_lumo_join_enabled
    _is_lumo_join_enabled = val


def is_lumo_join_enabled():
    """The switch's current value (its truth value decides the connection setting `enable_lumo_join`)."""
    return _is_lumo_join_enabled
