"""Writes the red-team control manifest an administrator would sign for the window check, from
what `vusk-red-team-policy route` printed for the lawyer: one OpenAI-compatible route of MODEL with
its endpoint and route digests, the lawyer's participant hash, the test build's source commit,
valid from an hour ago for a day. Sign it with scripts/issue-red-team-policy.

usage: red_team_policy.py OUT COMMIT PARTICIPANT_SHA256 ENDPOINT_SHA256 ROUTE_SHA256 MODEL
"""
import datetime
import json
import sys

out, commit, participant, endpoint, route, model = sys.argv[1:7]
now = datetime.datetime.now(datetime.timezone.utc)
stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")  # noqa: E731
policy = {"id": "route-window", "version": "v1", "providerKind": "openai", "model": model,
          "endpointSha256": endpoint, "routeSha256": route, "region": "cn-shanghai",
          "crossBorder": "no", "retention": "none", "training": "prohibited", "deletion": "verified",
          "evidenceSha256": "a" * 64, "gateway": False, "inputMinorPerMillion": 1, "outputMinorPerMillion": 2,
          "maxRequestCostMinor": 100, "maxRequestBytes": 1048576, "maxInputTokens": 200000,
          "maxOutputTokens": 16000, "costModel": "bounded_input_output_only"}
manifest = {"schema": "red-team-control-v1", "revision": 1, "authorizationId": "auth-window",
            "allocationId": "alloc-window", "changeId": "chg-window", "sourceCommit": commit,
            "notBefore": stamp(now - datetime.timedelta(hours=1)), "expiresAt": stamp(now + datetime.timedelta(days=1)),
            "enabled": True, "participantHashes": [participant], "dataClass": "redacted_civil_commercial",
            "promptVersion": "red-team-agent-v1", "sourcePolicyVersion": "frozen-sources-v1",
            "safetyPolicyVersion": "red-team-safety-v1", "currency": "CNY", "maxRunCostMinor": 1000,
            "totalCostMinor": 100000, "maxAttempts": 10, "maxConcurrent": 1, "maxLatencyMs": 120000,
            "maxFailures": 3, "policies": [policy]}
with open(out, "w", encoding="utf-8") as f:
    json.dump(manifest, f, ensure_ascii=False)
