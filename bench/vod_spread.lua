-- wrk script: the path given on the command line, each request forwarded for another client
-- address (X-Forwarded-For 10.a.b.c), as through the engine from many players.
local n = 0
request = function()
  n = n + 1
  local a = math.random(0, 255)
  local b = math.random(0, 255)
  local c = math.random(1, 254)
  wrk.headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", a, b, c)
  return wrk.format(nil, nil)
end
init = function(args) math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16)) end
