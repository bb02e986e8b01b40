-- wrk script: the engine's callback POST, body and route taken from the environment.
wrk.method = "POST"
wrk.body = os.getenv("CALLBACK_BODY") or "{}"
wrk.headers["Content-Type"] = "application/json"
