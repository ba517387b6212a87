"""The page's side: the HTTP server, its guard, the app and the background jobs."""
