"""What the installed distribution carries besides the module."""

import importlib.metadata
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_license_is_shipped_with_its_expression():
    dist = importlib.metadata.distribution("field-test")
    assert dist.metadata["License-Expression"] == "MIT"
    assert dist.metadata.get_all("License-File") == ["LICENSE"]
    # The file itself sits in the dist-info folder, as the wheel carried it.
    shipped = [path for path in dist.files or () if path.name == "LICENSE"]
    assert [path.parts[-2:] for path in shipped] == [("licenses", "LICENSE")], dist.files
    assert shipped[0].parts[0].endswith(".dist-info")
    assert shipped[0].read_text() == (ROOT / "LICENSE").read_text()


def test_metadata_names_the_platform_the_stub_and_where_to_look():
    metadata = importlib.metadata.metadata("field-test")
    classifiers = metadata.get_all("Classifier")
    assert {"Typing :: Typed", "Operating System :: POSIX :: Linux"} <= set(classifiers)
    labels = [entry.split(",", 1)[0] for entry in metadata.get_all("Project-URL")]
    assert labels == ["Repository", "Issues", "Changelog"]
