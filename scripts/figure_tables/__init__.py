"""The tables of docs/figures/measured.md by family, one module each, assembled and written by
scripts/figures.py; common.py holds what the families share."""
