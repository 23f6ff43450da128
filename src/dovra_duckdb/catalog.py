"""Direct access to the companion extension's catalog behind a model."""
import json
from .interrupts import reraise_interrupt


class Catalog:
    """Empty the extension's catalog of a model's database, or read the constraints registered in it."""

    def __init__(self, model):
        self.model = model

    def clear(self):
        """Empty the catalog; every model re-registers its schema before its next compile."""
        try:
            self.model.con.execute("SELECT lumo_clear_catalog();")
        except Exception:
            reraise_interrupt()
            pass
        try:
            from .compiler.catalog_sync import invalidate_sync_epoch

            invalidate_sync_epoch()
        except Exception:
            reraise_interrupt()
            pass
        return None

    def get_constraints(self):
        """Constraint name to condition SQL, as the extension reports it; an empty dict on any failure."""
        try:
            return json.loads(self.model.con.execute("SELECT lumo_get_constraints();").fetchone()[0])
        except Exception:
            reraise_interrupt()
            return {}
