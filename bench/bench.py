"""Run every benchmark of the package in one process and print the ratios.

Each bench_<area>.py beside this file exposes run() -> [(label, ratio)], where
the ratio compares an operation of ours with the bare operation it wraps,
measured side by side in the same run.
"""
import importlib.util
import pathlib
import sys


def main(selected):
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    from _timing import print_rows
    for path in sorted(here.glob("bench_*.py")):
        area = path.stem[len("bench_"):]
        if selected and area not in selected:
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(f"== {area}")
        print_rows(module.run(), indent="  ")


if __name__ == "__main__":
    main(set(sys.argv[1:]))
