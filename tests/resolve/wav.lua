-- Writes small mono 16-bit WAV files of a sine tone (the stub's media and
-- its rendered audio).
local wav = {}

local function le(n, bytes)
  local out = {}
  for k = 1, bytes do
    out[k] = string.char(n % 256)
    n = math.floor(n / 256)
  end
  return table.concat(out)
end

function wav.bytes(seconds, frequency, rate)
  rate = rate or 48000
  local frames = math.floor(seconds * rate)
  local samples = {}
  for k = 0, frames - 1 do
    local v = math.floor(12000 * math.sin(2 * math.pi * frequency * k / rate))
    if v < 0 then v = v + 65536 end
    samples[#samples + 1] = string.char(v % 256, math.floor(v / 256))
  end
  local data = table.concat(samples)
  return "RIFF" .. le(36 + #data, 4) .. "WAVEfmt " .. le(16, 4) .. le(1, 2) .. le(1, 2) .. le(rate, 4) ..
    le(rate * 2, 4) .. le(2, 2) .. le(16, 2) .. "data" .. le(#data, 4) .. data
end

-- Writes the file through a temporary name and a rename.
function wav.write(path, seconds, frequency, rate)
  local tmp = path .. ".part"
  local f = assert(io.open(tmp, "wb"))
  f:write(wav.bytes(seconds, frequency, rate))
  f:close()
  assert(os.rename(tmp, path))
end

-- The length in seconds of a WAV file written by wav.write, or nil.
function wav.seconds(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local size = f:seek("end")
  f:close()
  return (size - 44) / 2 / 48000
end

return wav
