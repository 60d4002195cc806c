// The call dialog: follows an outgoing call from the request until the session opens, the call
// fails or the user cancels it; takes the partner's fixed password; explains a failure and offers
// a retry where one can help. It calls nothing itself: its actions belong to the application root.
import { h, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { ModalDialog } from '../kit/modal.js';
import { caixaAlerta, campoSenha, erroCampo } from '../kit/formularios.js';
import { agruparIdProsa, formatarDuracao, t } from '../textos.js';

const REJEITADO = ['proibido', 'chamada.erro.recusou', true];
const SEM_RESPOSTA = ['relogio', 'chamada.erro.semResposta', true];
const OCUPADO = ['monitor', 'chamada.erro.ocupado', true];

// [icon, text key (the title is the key + ".titulo"), retry allowed]
function descreverFalha(erro) {
  switch (erro?.tipo) {
    case 'sessao':
      return {
        target_offline: ['wifiOff', 'chamada.erro.offline', true],
        target_busy: OCUPADO,
        rejected: REJEITADO,
        timeout: SEM_RESPOSTA,
        rate_limited: ['relogio', 'chamada.erro.limite', false],
        self_target: ['alerta', 'chamada.erro.proprio', false],
        busy: ['monitor', 'chamada.erro.voceOcupado', false],
        internal: ['servidor', 'chamada.erro.interno', true],
      }[erro.codigo] ?? ['alerta', 'chamada.erro.desconhecido', true];
    case 'recusado':
      if (erro.motivo === 'timeout') return SEM_RESPOSTA;
      if (erro.motivo === 'busy') return OCUPADO;
      if (erro.motivo === 'locked') return ['cadeado', 'chamada.erro.bloqueadoSemTempo', false, 'chamada.erro.bloqueado.titulo'];
      return REJEITADO;
    case 'bloqueado':
      return ['cadeado', 'chamada.erro.bloqueado', false];
    case 'encerrada':
      if (erro.motivo === 'user_ended') return REJEITADO;
      if (erro.motivo === 'timeout') return SEM_RESPOSTA;
      return ['alerta', 'chamada.erro.encerrada', true];
    case 'conexao':
      return ['wifiOff', 'chamada.erro.conexao', true];
    case 'servidor_offline':
      return ['wifiOff', 'chamada.erro.servidor', true];
    default:
      return ['alerta', 'chamada.erro.desconhecido', true];
  }
}

export class CallDialog {
  constructor(alvo, acoes) {
    this.alvo = alvo;
    this.acoes = acoes;
    this.etapa = 'inicio';
    this.erro = null;
    this.senhaPendente = false;
    this.senhaAberta = false;

    this.modal = new ModalDialog({
      titulo: t('chamada.titulo'),
      eyebrow: t('chamada.eyebrow', { id: agruparIdProsa(alvo) }),
      icone: 'monitor',
      classe: 'modal-chamada',
      fecharRotulo: t('chamada.fecharRotulo'),
      aoEsc: () => this.cancelar(),
    });
    this.status = h('p', { class: 'chamada-status', role: 'status', 'aria-live': 'polite' });
    this.botaoTenho = h('button', {
      type: 'button', class: 'btn btn-ghost btn-sm chamada-tenho-senha', 'aria-expanded': 'false', 'aria-controls': 'chamada-form-senha',
      onclick: () => {
        this.senhaAberta = !this.senhaAberta;
        this.desenhar();
        if (this.senhaAberta) this.senha.entrada.focus();
      },
    }, icone('cadeado', { tamanho: 14 }), t('chamada.tenhoSenha'));
    this.senha = campoSenha(t('chamada.senha'), 'off', {
      rotulos: { mostrar: t('chamada.mostrarSenha'), ocultar: t('chamada.ocultarSenha') },
    });
    this.senha.entrada.addEventListener('input', () => {
      erroCampo(this.senha.entrada, this.senha.ajuda, null, t('chamada.senha.ajuda'));
      this.desenhar();
    });
    erroCampo(this.senha.entrada, this.senha.ajuda, null, t('chamada.senha.ajuda'));
    this.form = h('form', { id: 'chamada-form-senha', class: 'chamada-form-senha', novalidate: true,
      onsubmit: (e) => {
        e.preventDefault();
        if (this.falhou) this.tentarNovamente();
        else this.entrarComSenha();
      } }, this.senha.campo);
    this.areaErro = h('div', { class: 'chamada-erro', hidden: true });
    this.modal.corpo.append(this.status, this.areaErro, this.botaoTenho, this.form);

    this.botaoSecundario = h('button', { type: 'button', class: 'btn btn-secondary', onclick: () => this.cancelar() });
    this.botaoEntrar = h('button', { type: 'button', class: 'btn btn-primary', onclick: () => this.entrarComSenha() });
    this.botaoTentar = h('button', { type: 'button', class: 'btn btn-primary', onclick: () => this.tentarNovamente() },
      icone('atualizar'), t('chamada.tentarNovamente'));
    this.modal.rodape.append(this.botaoSecundario, this.botaoEntrar, this.botaoTentar);
    this.desenhar();
  }

  get el() { return this.modal.el; }
  get aberto() { return this.modal.aberto; }
  get falhou() { return this.etapa === 'falhou' && !!this.erro; }
  get autenticado() { return this.etapa === 'autenticada'; }
  get permiteRetentar() { return this.falhou && descreverFalha(this.erro)[2]; }

  abrir() {
    this.modal.abrir(this.botaoSecundario);
  }

  fechar() {
    this.modal.fechar();
  }

  progresso(e) {
    if (!e || e.alvo !== this.alvo) return;
    this.etapa = e.etapa;
    this.erro = e.etapa === 'falhou' ? e.erro ?? null : null;
    if (e.etapa === 'verificando_senha') this.senhaPendente = true;
    if (e.etapa === 'senha_incorreta') {
      this.senhaPendente = false;
      this.senhaAberta = true;
      this.senha.entrada.value = '';
    }
    if (e.etapa === 'falhou') this.senhaPendente = false;
    this.desenhar();
    if (e.etapa === 'senha_incorreta') {
      this.marcarSenhaErrada(e.attemptsLeft);
      this.senha.entrada.focus();
    } else if (e.etapa === 'falhou') {
      (this.permiteRetentar ? this.botaoTentar : this.botaoSecundario).focus();
    }
  }

  reiniciar() {
    this.etapa = 'inicio';
    this.erro = null;
    this.senhaPendente = false;
    erroCampo(this.senha.entrada, this.senha.ajuda, null, t('chamada.senha.ajuda'));
    this.desenhar();
    this.botaoSecundario.focus();
  }

  marcarSenhaEnviada() {
    this.senhaPendente = true;
    this.desenhar();
  }

  marcarSenhaErrada(restam) {
    let texto = t('chamada.senha.erro');
    if (restam === 1) texto = t('chamada.senha.erroUma');
    else if (restam > 1) texto = t('chamada.senha.erroVarias', { n: restam });
    erroCampo(this.senha.entrada, this.senha.ajuda, texto);
  }

  desenhar() {
    const falhou = this.falhou;
    const autenticado = this.autenticado;
    this.modal.tituloEl.textContent = falhou
      ? t('chamada.titulo.falhou')
      : autenticado ? t('chamada.titulo.autenticada') : t('chamada.titulo');

    this.status.hidden = falhou;
    this.status.classList.toggle('sucesso', autenticado);
    if (autenticado) {
      substituir(this.status, icone('check'), t('chamada.status.autenticada'));
    } else if (!falhou) {
      let texto = t('chamada.status.aguardando');
      if (this.etapa === 'verificando_senha') texto = t('chamada.status.verificando');
      else if (this.senhaPendente) texto = t('chamada.status.senhaGuardada');
      substituir(this.status, icone('carregando', { girando: true }), texto);
    }

    if (falhou) {
      const [nomeIcone, chave, , chaveTitulo] = descreverFalha(this.erro);
      const valores = { id: agruparIdProsa(this.alvo) };
      if (this.erro.tipo === 'bloqueado') valores.tempo = formatarDuracao(this.erro.lockedForSecs);
      substituir(this.areaErro, caixaAlerta('danger', nomeIcone, t(chaveTitulo ?? `${chave}.titulo`), t(chave, valores)));
      this.areaErro.hidden = false;
    } else {
      this.areaErro.replaceChildren();
      this.areaErro.hidden = true;
    }

    const senhaDisponivel = !autenticado && (!falhou || this.permiteRetentar);
    this.botaoTenho.hidden = !senhaDisponivel;
    this.botaoTenho.setAttribute('aria-expanded', String(this.senhaAberta && senhaDisponivel));
    this.form.hidden = !(senhaDisponivel && this.senhaAberta);
    const habilitado = senhaDisponivel && !this.senhaPendente;
    this.senha.entrada.disabled = !habilitado;
    this.senha.alternar.disabled = !habilitado;

    substituir(this.botaoSecundario, falhou ? t('chamada.fechar') : t('chamada.cancelar'));
    this.botaoSecundario.disabled = autenticado;
    this.botaoTentar.hidden = !this.permiteRetentar;
    this.botaoEntrar.hidden = !(this.senhaAberta && !falhou && !autenticado);
    this.botaoEntrar.disabled = this.senhaPendente || this.senha.entrada.value === '';
    this.botaoEntrar.setAttribute('aria-busy', String(this.senhaPendente));
    substituir(this.botaoEntrar, this.senhaPendente ? icone('carregando', { girando: true }) : null, t('chamada.entrarSenha'));
  }

  async entrarComSenha() {
    if (this.falhou || this.autenticado || this.senhaPendente) return;
    const senha = this.senha.entrada.value;
    if (senha === '') {
      this.senha.entrada.focus();
      return;
    }
    this.senhaPendente = true;
    this.desenhar();
    this.botaoSecundario.focus();
    try {
      await this.acoes.enviarSenha(senha);
    } catch {
      this.senhaPendente = false;
      this.desenhar();
      this.senha.entrada.focus();
    }
  }

  tentarNovamente() {
    if (!this.permiteRetentar) return;
    this.acoes.tentarNovamente(this.alvo, this.senhaAberta ? this.senha.entrada.value : '');
  }

  cancelar() {
    if (this.falhou) this.acoes.fechar();
    else if (!this.autenticado) this.acoes.cancelar();
  }
}
