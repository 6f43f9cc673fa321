import logging as logging
from typing import Any

class FieldTest:
    @classmethod
    def simple_field_test(
        cls, field: Any, db_value: Any, internal_value: Any, display_values: Any
    ) -> None: ...
    @classmethod
    def runtime_field_test(
        cls,
        field: Any,
        db_value: Any,
        internal_value: Any,
        runtime_value: Any,
        display_value: Any,
        detail_value: Any,
        none_value: Any = None,
    ) -> None: ...
