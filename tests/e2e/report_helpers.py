"""Reading and checking the run report of -rp against its committed schema."""

import json

import jsonschema

from conftest import ROOT

SCHEMA = json.loads((ROOT / "docs" / "norvane-report.schema.json").read_text())
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


def read_report(path):
    """The report at `path`, checked against the schema."""
    data = json.loads(path.read_bytes())
    VALIDATOR.validate(data)
    return data


def actions(report):
    return [(entry["name"], entry["action"]) for entry in report["entries"]]
