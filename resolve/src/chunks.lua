-- Long answers: an answer text longer than the limit is kept and announced
-- as {"chunks": N}; the helper then asks for each piece with the op "chunk"
-- and {"index": n, "of": the first request's id}. Pieces end on UTF-8
-- character boundaries, so each one is valid text on its own.
local need = ...
local json = need("json")

local chunks = {}

chunks.LIMIT = 64 * 1024
local KEEP = 4 -- answers whose pieces are kept at once

-- The pieces of `text`, each at most `size` bytes (a little less where a
-- cut would split a character).
function chunks.split(text, size)
  local pieces, i, n = {}, 1, #text
  while i <= n do
    local j = math.min(i + size - 1, n)
    if j < n then
      local k = j
      -- step back while the next byte continues a character
      while k > i and (text:byte(k + 1) or 0) >= 0x80 and text:byte(k + 1) < 0xC0 do k = k - 1 end
      if k > i then j = k end
    end
    pieces[#pieces + 1] = text:sub(i, j)
    i = j + 1
  end
  return pieces
end

function chunks.new(limit)
  local self = { limit = limit or chunks.LIMIT, pending = {}, order = {} }

  -- The text to send for the answer `text` to request `id`: the text itself,
  -- or the announcement of its chunks.
  function self.wrap(id, text)
    if #text <= self.limit then return text end
    local pieces = chunks.split(text, self.limit)
    self.pending[id] = pieces
    self.order[#self.order + 1] = id
    while #self.order > KEEP do
      self.pending[table.remove(self.order, 1)] = nil
    end
    return json.encode({ ok = true, chunks = #pieces })
  end

  -- The answer envelope to a "chunk" request.
  function self.answer(params)
    local of = type(params) == "table" and params.of
    local index = type(params) == "table" and json.tonumber(params.index)
    local pieces = type(of) == "string" and self.pending[of]
    if not pieces or not index or not pieces[index] then
      return { ok = false, error = "unknown_chunk", message = "no such piece of a long answer" }
    end
    return { ok = true, part = pieces[index] }
  end

  return self
end

return chunks
