"""Loads config.yaml into the demo service's configuration model, prints it back as
commented YAML, then prints a blank template to fill in.  With --serve it also serves the
model's HTTP API and built-in page on 127.0.0.1.

    python3 examples/demo.py                # print the loaded file and a template
    python3 examples/demo.py --serve        # ... then serve http://127.0.0.1:8000/config/
"""

import argparse
import os
import shlex
from pathlib import Path

from service_config import ServiceConfig

HERE = Path(__file__).resolve().parent


def import_uvicorn(parser):
    """uvicorn, the ASGI server that --serve runs; installing tarnwick does not bring it, so
    without it the demo stops before doing anything else and says how to install it."""
    try:
        import uvicorn
    except ImportError as error:
        constraints = HERE.parent / "constraints.txt"
        pin = f"-c {shlex.quote(os.path.relpath(constraints))} " if constraints.is_file() else ""
        parser.exit(1, f"{parser.prog}: --serve needs uvicorn, which cannot be imported ({error}).\n"
                       "It is the ASGI server that runs the app; installing tarnwick does not bring it. "
                       f"Install it with:\n\n    pip install {pin}uvicorn\n")
    return uvicorn


def main(argv=None):
    parser = argparse.ArgumentParser(description="The tarnwick example: a web service's configuration.")
    parser.add_argument("--config", type=Path, default=HERE / "config.yaml", help="YAML file to load")
    parser.add_argument("--serve", action="store_true", help="serve the API and page with uvicorn")
    parser.add_argument("--port", type=int, default=8000, help="port for --serve (0: any free port)")
    args = parser.parse_args(argv)
    if args.serve:
        uvicorn = import_uvicorn(parser)

    config = ServiceConfig.model_validate_yaml(args.config)
    print(f"Loaded {args.config}: {config.name} on {config.server.host}:{config.server.port}, "
          f"storage {type(config.storage).get_title()}")
    print("Data dictionary:", config.get_data_dict())
    print("\n---- the loaded configuration, with comments ----\n")
    print(config.model_dump_yaml(comment=True))
    print("\n---- a blank template ----\n")
    print(ServiceConfig.mock_with_blank().model_dump_yaml(comment=True))

    if args.serve:
        import fastapi

        app = fastapi.FastAPI(title=ServiceConfig.get_title())
        app.include_router(ServiceConfig.get_api_router("/config/"))
        where = f"http://127.0.0.1:{args.port}/config/" if args.port else "/config/ on the address below"
        print(f"\nServing the configuration page at {where} (Ctrl+C stops)", flush=True)
        uvicorn.run(app, host="127.0.0.1", port=args.port)


if __name__ == "__main__":
    main()
