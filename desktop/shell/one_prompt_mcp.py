#!/usr/bin/env python3
"""A stdio tool server with one tool and one prompt, for counting what a tab lists."""
import json
import sys

RESULTS = {
    "tools/list": {"tools": [{"name": "echo", "description": "echo", "inputSchema": {"type": "object"}}]},
    "prompts/list": {"prompts": [{"name": "brief", "description": "draft a case brief"}]},
    "resources/list": {"resources": []},
    "resources/templates/list": {"resourceTemplates": []},
}

for line in sys.stdin:
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    if "id" not in msg:
        continue
    method = msg.get("method", "")
    if method == "initialize":
        result = {
            "protocolVersion": msg.get("params", {}).get("protocolVersion", "2025-06-18"),
            "capabilities": {"tools": {}, "prompts": {}},
            "serverInfo": {"name": "one-prompt", "version": "1"},
        }
    else:
        result = RESULTS.get(method, {})
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}) + "\n")
    sys.stdout.flush()
