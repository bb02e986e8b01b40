-- wrk script: cycles through the segment paths listed one per line in the file SEGMENTS names.
local paths = {}
for line in io.lines(os.getenv("SEGMENTS")) do
  if #line > 0 then paths[#paths + 1] = line end
end
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
