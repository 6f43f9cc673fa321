import logging
# field_test.FieldTest in plain Python, each step on its line in the module's own source so that
# failure lines compare as they are; one-line `if not (...): raise AssertionError` survives -O.
class FieldTest:  # the same name, so that argument errors are worded the same
    @classmethod
    def simple_field_test(cls, field, db_value, internal_value, display_values):
        field.validate(None)

        logging.info("Testing internal value to db value")
        if not (field.to_db(internal_value) == db_value): raise AssertionError
        logging.info("Testing db value to internal value")
        if not (field.from_db(db_value) == internal_value): raise AssertionError
        logging.info("Testing display value to internal value")
        for value in display_values:
            if not (field.from_display(value) == internal_value): raise AssertionError
        logging.info("Testing internal value to display value")
        if not (field.to_display(internal_value) in display_values): raise AssertionError
        logging.info("Testing guess internal value")
        if not (field.guess_value(internal_value) == internal_value): raise AssertionError

        logging.info("Testing passthrough to db value")
        if not (field.to_db(db_value) == db_value): raise AssertionError
        logging.info("Testing passthrough from db value")
        if not (field.from_db(internal_value) == internal_value): raise AssertionError
        logging.info("Testing passthrough from display value")
        if not (field.from_display(internal_value) == internal_value): raise AssertionError
        logging.info("Testing passthrough to display value")
        for value in display_values:
            if not (field.to_display(value) in display_values): raise AssertionError

        logging.info("Testing None to db value")
        if not (field.to_db(None) is None): raise AssertionError
        logging.info("Testing None from db value")
        if not (field.from_db(None) is None): raise AssertionError
        logging.info("Testing None get value")
        if not (field.get_value(None) is None): raise AssertionError
        logging.info("Testing None from display value")
        if not (field.from_display(None) is None): raise AssertionError
        logging.info("Testing None to display value")
        if not (field.to_display(None) is None): raise AssertionError

        logging.info("Testing Sample value generation")
        if field.internal_form:
            logging.info("Testing Sample value infernal value type")
            if not (isinstance(field.sample, field.internal_form)): raise AssertionError
        logging.info("Testing Sample value to_db from_db routine")
        if not (field.from_db(field.to_db(field.sample)) == field.sample): raise AssertionError
        logging.info("Testing Sample value to_display from_display routine")
        if not (field.from_display(field.to_display(field.sample)) == field.sample): raise AssertionError

    @classmethod
    def runtime_field_test(cls, field, db_value, internal_value, runtime_value, display_value, detail_value, none_value=None):
        # Pairs are built and compared as tuples, as `==` with a tuple display does; the two
        # branches at 103 and 106 are independent; the sample is read afresh at every use.
        logging.info("Testing db value to internal value")
        if not (field.from_db(db_value) == internal_value): raise AssertionError
        logging.info("Testing internal value to db value")
        if not (field.to_db(internal_value) == db_value): raise AssertionError
        logging.info("Testing internal value to display value")
        if not (field.to_display(internal_value) == (display_value, none_value)): raise AssertionError
        logging.info("Testing internal value to get runtime value")
        if not (field.get_value(internal_value) == (internal_value, runtime_value)): raise AssertionError
        logging.info("Testing display value to internal value")
        if not (field.from_display(display_value, detail_value) == (internal_value, runtime_value)): raise AssertionError
        logging.info("Testing runtime value to internal value")
        if not (field.from_runtime(runtime_value) == internal_value): raise AssertionError
        logging.info("Testing display value to internal value")
        if not (field.from_display(display_value, none_value) == (internal_value, none_value)): raise AssertionError
        logging.info("Testing guess internal value")
        if not (field.guess_value(internal_value) == (internal_value, none_value)): raise AssertionError
        logging.info("Testing guess internal value")
        if not (field.guess_value(display_value) == (internal_value, none_value)): raise AssertionError
        logging.info("Testing guess detail value")
        if not (field.guess_value(detail_value) == (internal_value, runtime_value)): raise AssertionError

        logging.info("Testing passthrough from db value")
        if not (field.from_db(internal_value) == internal_value): raise AssertionError
        logging.info("Testing passthrough to db value")
        if not (field.to_db(db_value) == db_value): raise AssertionError
        logging.info("Testing passthrough to display value")
        if not (field.to_display(display_value) == (display_value, none_value)): raise AssertionError
        logging.info("Testing passthrough to display value with detail value")
        if not (field.to_display(display_value, detail_value) == (display_value, detail_value)): raise AssertionError
        logging.info("Testing passthrough get value with runtime value")
        if not (field.get_value(internal_value, runtime_value) == (internal_value, runtime_value)): raise AssertionError
        logging.info("Testing passthrough from display value with runtime")
        if not (field.from_display(internal_value, runtime_value) == (internal_value, runtime_value)): raise AssertionError
        logging.info("Testing passthrough from display value without runtime")
        if not (field.from_display(internal_value) == (internal_value, none_value)): raise AssertionError

        logging.info("Testing None to db value")
        if not (field.to_db(None) is None): raise AssertionError
        logging.info("Testing None from db value")
        if not (field.from_db(None) is None): raise AssertionError
        logging.info("Testing None get value")
        if not (field.get_value(None) == (None, None)): raise AssertionError
        logging.info("Testing None from display value")
        if not (field.from_display(None) == (None, None)): raise AssertionError
        logging.info("Testing None to display value")
        if not (field.to_display(None) == (None, None)): raise AssertionError

        logging.info("Testing Sample value generation")
        if field.internal_form:
            logging.info("Testing Sample value infernal value type")
            if not (isinstance(field.sample[0], field.internal_form)): raise AssertionError
        if field.runtime_form:
            logging.info("Testing Sample value runtime value type")
            if not (isinstance(field.sample[1], field.runtime_form)): raise AssertionError
        logging.info("Testing Sample value to_db from_db routine")
        if not (field.from_db(field.to_db(*field.sample)) == field.sample[0]): raise AssertionError
        logging.info("Testing Sample value to_display from_display routine")
        if not (field.from_display(*field.to_display(*field.sample)) == field.sample): raise AssertionError
